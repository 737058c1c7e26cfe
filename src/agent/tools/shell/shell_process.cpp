#include "agent/tools/shell/shell_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace kavra::agent::shell {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t read_buffer_bytes = 16384;
// Chunks waiting in the channel: enough to keep the readers busy; beyond it a reader waits,
// the pipe fills and the command waits on its writes, so memory stays bounded.
constexpr std::size_t channel_chunks = 16;
// The exit is learned from the pidfd; an edge that fires between our check and the wait is not
// repeated, so a wait never sleeps longer than this without looking at the child again.
constexpr auto exit_recheck = std::chrono::milliseconds(200);

// One piece of output and the pipe it came from; empty bytes mark that pipe's end.
struct OutputPiece {
    std::string bytes;
    ShellProcess::Pipe pipe = ShellProcess::Pipe::out;
};
using ChunkChannel = asio::experimental::channel<void(error_code, OutputPiece)>;

bool cancelled(const asio::cancellation_state& state)
{
    return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

struct ShellProcess::Impl {
    asio::strand<asio::any_io_executor> strand;
    std::unique_ptr<process::ChildProcess> child;
    asio::posix::stream_descriptor out;
    asio::posix::stream_descriptor err;
    asio::posix::stream_descriptor exit;
    ChunkChannel chunks;
    asio::steady_timer timer;
    int readers_ended = 0;  // end marks taken from the channel
    bool closed = false;
    unsigned turn = 0;

    explicit Impl(asio::strand<asio::any_io_executor> s)
        : strand(std::move(s))
        , out(strand)
        , err(strand)
        , exit(strand)
        , chunks(strand, channel_chunks)
        , timer(strand)
    {
    }

    bool output_done() const { return closed || readers_ended >= 2; }

    // Takes a chunk that is already waiting; end marks are counted and skipped.
    std::optional<OutputPiece> try_take()
    {
        std::optional<OutputPiece> got;
        while (!got && !output_done()) {
            bool delivered = false;
            OutputPiece piece;
            chunks.try_receive([&](error_code ec, OutputPiece p) {
                delivered = !ec;
                piece = std::move(p);
            });
            if (!delivered)
                break;
            if (piece.bytes.empty())
                ++readers_ended;
            else
                got = std::move(piece);
        }
        return got;
    }
};

namespace {

// One reader per pipe: reads up to 16 KiB at a time and sends each piece as a chunk; an empty
// chunk marks this pipe's end. Ends silently on a read error, at end of file, or when the
// channel refuses the chunk (the command's owner closed it).
asio::awaitable<void> read_output_task(std::shared_ptr<ShellProcess::Impl> impl, asio::posix::stream_descriptor& pipe,
                                       ShellProcess::Pipe which)
{
    std::unique_ptr<char[]> buffer(new char[read_buffer_bytes]);
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer.get(), read_buffer_bytes),
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0)
            break;
        // Named before the co_await: g++ 12 mishandles an aggregate temporary inside one.
        OutputPiece piece{std::string(buffer.get(), n), which};
        auto [send_ec] = co_await impl->chunks.async_send(error_code{}, std::move(piece),
                                                          asio::as_tuple(asio::use_awaitable));
        if (send_ec)
            co_return;
    }
    buffer.reset();
    error_code ignored;
    pipe.close(ignored);
    if (!impl->closed) {
        OutputPiece end{std::string(), which};
        co_await impl->chunks.async_send(error_code{}, std::move(end), asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

ShellProcess::ShellProcess(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

Result<std::shared_ptr<ShellProcess>> ShellProcess::start(const asio::any_io_executor& executor,
                                                         const process::ProcessSpec& spec)
{
    auto started = process::ChildProcess::start(spec);
    if (!started)
        return started.error();
    auto impl = std::make_unique<Impl>(asio::make_strand(executor));
    impl->child = std::move(*started);
    impl->out.assign(impl->child->release_stdout());
    impl->err.assign(impl->child->release_stderr());
    impl->exit.assign(impl->child->release_pidfd());
    std::shared_ptr<ShellProcess> process(new ShellProcess(std::move(impl)));
    auto& shared = process->impl_;
    asio::co_spawn(shared->strand, read_output_task(shared, shared->out, Pipe::out), asio::detached);
    asio::co_spawn(shared->strand, read_output_task(shared, shared->err, Pipe::err), asio::detached);
    return process;
}

ShellProcess::~ShellProcess()
{
    impl_->child.reset();
    // The descriptors belong to the strand's tasks; close them there.
    asio::dispatch(impl_->strand, [impl = impl_] {
        ShellProcess::close_impl(*impl);
    });
}

const asio::strand<asio::any_io_executor>& ShellProcess::strand() const
{
    return impl_->strand;
}

process::ChildProcess& ShellProcess::child()
{
    return *impl_->child;
}

bool ShellProcess::output_closed() const
{
    return impl_->output_done();
}

void ShellProcess::close_output()
{
    close_impl(*impl_);
}

void ShellProcess::close_impl(Impl& impl)
{
    if (impl.closed)
        return;
    impl.closed = true;
    error_code ignored;
    impl.out.close(ignored);
    impl.err.close(ignored);
    impl.exit.close(ignored);
    impl.timer.cancel();
    impl.chunks.cancel();
    impl.chunks.close();
}

int ShellProcess::reap()
{
    return impl_->child->reap();
}

asio::awaitable<ShellProcess::Next> ShellProcess::next(Clock::time_point deadline)
{
    Impl& impl = *impl_;
    auto state = co_await asio::this_coro::cancellation_state;
    for (;;) {
        if (cancelled(state))
            co_return Next{Event::cancelled, {}};
        // Look at all three without sleeping, starting with a different one each time.
        const unsigned first = impl.turn++ % 3;
        for (unsigned k = 0; k < 3; ++k) {
            switch ((first + k) % 3) {
            case 0:
                if (Clock::now() >= deadline)
                    co_return Next{Event::deadline, {}};
                break;
            case 1:
                if (impl.child->has_exited())
                    co_return Next{Event::exited, {}};
                break;
            default:
                if (auto piece = impl.try_take())
                    co_return Next{Event::chunk, std::move(piece->bytes), piece->pipe};
                break;
            }
        }
        // Nothing ready: sleep until one of them is.
        impl.timer.expires_at(std::min(deadline, Clock::now() + exit_recheck));
        if (!impl.output_done()) {
            auto [order, receive_ec, piece, exit_ec, timer_ec] =
                co_await asio::experimental::make_parallel_group(
                    impl.chunks.async_receive(asio::deferred), impl.exit.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
                    impl.timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)order;
            (void)exit_ec;
            (void)timer_ec;
            // A chunk that arrived is handled even when another wait finished first.
            if (!receive_ec) {
                if (piece.bytes.empty())
                    ++impl.readers_ended;
                else
                    co_return Next{Event::chunk, std::move(piece.bytes), piece.pipe};
            } else if (receive_ec == asio::experimental::error::channel_closed) {
                // A receive cut short by the other waits reports channel_cancelled; only a
                // closed channel means the output is over.
                impl.readers_ended = 2;
            }
        } else {
            auto [order, exit_ec, timer_ec] =
                co_await asio::experimental::make_parallel_group(
                    impl.exit.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
                    impl.timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)order;
            (void)exit_ec;
            (void)timer_ec;
        }
    }
}

asio::awaitable<std::optional<std::string>> ShellProcess::drain_next(Clock::duration gap, Clock::time_point until,
                                                                     Pipe* pipe)
{
    Impl& impl = *impl_;
    auto state = co_await asio::this_coro::cancellation_state;
    for (;;) {
        if (auto piece = impl.try_take()) {
            if (pipe != nullptr)
                *pipe = piece->pipe;
            co_return std::move(piece->bytes);
        }
        const auto now = Clock::now();
        if (impl.output_done() || cancelled(state) || now >= until)
            co_return std::nullopt;
        impl.timer.expires_at(std::min(until, now + gap));
        auto [order, receive_ec, piece, timer_ec] =
            co_await asio::experimental::make_parallel_group(impl.chunks.async_receive(asio::deferred),
                                                             impl.timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (!receive_ec) {
            if (!piece.bytes.empty()) {
                if (pipe != nullptr)
                    *pipe = piece.pipe;
                co_return std::move(piece.bytes);
            }
            ++impl.readers_ended;
            continue;
        }
        if (receive_ec == asio::experimental::error::channel_closed)
            impl.readers_ended = 2;
        if (order[0] == 1)  // the gap (or the bound) passed first
            co_return std::nullopt;
    }
}

}  // namespace kavra::agent::shell
