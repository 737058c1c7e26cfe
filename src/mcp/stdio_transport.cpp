#include "mcp/stdio_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <unistd.h>

#include "core/async_lock.hpp"
#include "core/child_process.hpp"
#include "core/program_lookup.hpp"
#include "core/text.hpp"
#include "core/within_limit.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/stderr_copier.hpp"

namespace kavra::mcp {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

namespace {

constexpr std::size_t stdio_read_buffer_bytes = 8192;

// Every live stdio child's pid slot, so the program's exit can kill them all without waiting
// for a connection lock that a slow connect may hold.
struct LiveChildren {
    std::mutex mutex;
    std::vector<std::weak_ptr<process::PidSlot>> slots;

    void add(std::weak_ptr<process::PidSlot> slot)
    {
        std::lock_guard held(mutex);
        std::erase_if(slots, [](const auto& s) { return s.expired(); });
        slots.push_back(std::move(slot));
    }
    std::vector<std::shared_ptr<process::PidSlot>> take()
    {
        std::lock_guard held(mutex);
        std::vector<std::shared_ptr<process::PidSlot>> out;
        for (auto& slot : slots)
            if (auto live = slot.lock())
                out.push_back(std::move(live));
        slots.clear();
        return out;
    }
};

LiveChildren& live_children()
{
    static LiveChildren children;
    return children;
}

// The longest head of `text` of at most `limit` bytes that ends between two characters.
std::string_view cut_bytes(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t next = end + text::decode_at(text, end).length;
        if (next > limit)
            break;
        end = next;
    }
    return text.substr(0, end);
}

// Splits the pipe at line feeds and hands each line (without "\n" and one "\r" before it) to
// `line`; `line` gives false to stop. A line longer than `limit` bytes goes to `too_long` with
// its first bytes instead; when that gives true, the rest of that line is skipped unread.
template<typename OnLine, typename OnTooLong>
asio::awaitable<void> read_lines(Descriptor& pipe, std::size_t limit, OnLine line, OnTooLong too_long)
{
    std::unique_ptr<char[]> buffer(new char[stdio_read_buffer_bytes]);
    std::string pending;
    std::size_t searched = 0;  // bytes of `pending` known to hold no line feed
    bool skipping = false;     // inside the rest of an over-long line
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer.get(), stdio_read_buffer_bytes),
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::interrupted)
            continue;
        if (ec || n == 0)
            co_return;
        std::string_view chunk(buffer.get(), n);
        if (skipping) {
            const std::size_t end = chunk.find('\n');
            if (end == std::string_view::npos)
                continue;
            skipping = false;
            chunk.remove_prefix(end + 1);
        }
        pending.append(chunk);
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = pending.find('\n', std::max(start, searched));
            if (end == std::string::npos)
                break;
            std::string_view text(pending.data() + start, end - start);
            if (!text.empty() && text.back() == '\r')
                text.remove_suffix(1);
            if (!(text.size() > limit ? too_long(text.substr(0, limit)) : line(text)))
                co_return;
            start = end + 1;
        }
        pending.erase(0, start);
        searched = pending.size();
        if (pending.size() > limit + 1) {
            if (!too_long(std::string_view(pending).substr(0, limit)))
                co_return;
            pending.clear();
            searched = 0;
            skipping = true;
        }
    }
}

}  // namespace

class StdioConnection final : public McpTransport, public std::enable_shared_from_this<StdioConnection> {
public:
    StdioConnection(const asio::any_io_executor& executor, std::string name, TransportOptions options)
        : name_(std::move(name))
        , options_(options)
        , stdin_(executor)
        , readers_strand_(asio::make_strand(executor))
        , stdout_(std::make_shared<Descriptor>(readers_strand_))
        , stderr_(std::make_shared<Descriptor>(readers_strand_))
    {
    }

    ~StdioConnection() override
    {
        pending_.clear();
        if (pidfd_ >= 0)
            ::close(pidfd_);
        // Releasing the child kills its tree and reaps it on a thread of its own.
        std::lock_guard held(child_mutex_);
        child_.reset();
    }

    void attach(std::unique_ptr<process::ChildProcess> child)
    {
        stdin_.assign(child->release_stdin());
        stdout_->assign(child->release_stdout());
        stderr_->assign(child->release_stderr());
        pidfd_ = child->release_pidfd();
        live_children().add(child->slot());
        std::lock_guard held(child_mutex_);
        child_ = std::move(child);
    }

    void start_readers()
    {
        asio::co_spawn(readers_strand_, stdout_reader(weak_from_this(), stdout_, options_.stdout_line_bytes),
                       asio::detached);
        asio::co_spawn(readers_strand_, stderr_reader(name_, stderr_, options_.stderr_line_bytes), asio::detached);
    }

    asio::awaitable<Result<Json>> request(std::string method, std::optional<Json> params,
                                          std::chrono::milliseconds timeout) override
    {
        auto self = shared_from_this();
        auto [id, slot] = pending_.register_request(co_await asio::this_coro::executor);
        // A send cancelled by a stopped run leaves no id behind either.
        ForgetRequestOnExit forget{pending_, id};
        Result<void> sent = co_await send(jsonrpc_request(id, method, params), timeout);
        if (!sent)
            co_return sent.error();
        forget.armed = false;
        co_return co_await wait_response(timeout, pending_, id, std::move(slot));
    }

    asio::awaitable<Result<void>> notify(std::string method, std::optional<Json> params,
                                         std::chrono::milliseconds timeout) override
    {
        auto self = shared_from_this();
        co_return co_await send(jsonrpc_notification(method, params), timeout);
    }

    asio::awaitable<void> close() override
    {
        auto self = shared_from_this();
        pending_.clear();
        if (closed_.exchange(true))
            co_return;
        // The readers end at their next wait; their pipes close with them.
        asio::post(readers_strand_, [out = stdout_, err = stderr_] {
            boost::system::error_code ignored;
            out->cancel(ignored);
            err->cancel(ignored);
        });
        std::unique_ptr<process::ChildProcess> child;
        {
            std::lock_guard held(child_mutex_);
            child = std::move(child_);
        }
        if (!child)
            co_return;
        if (!child->has_exited())
            process::kill_process_tree(*child->slot());
        if (pidfd_ >= 0) {
            Descriptor exited(co_await asio::this_coro::executor, std::exchange(pidfd_, -1));
            try {
                auto exiting = exited.async_wait(Descriptor::wait_read, asio::use_awaitable);
                auto reaping = within_limit(std::move(exiting), options_.child_reap);
                (void)co_await std::move(reaping);
            } catch (const std::exception&) {
                // A stopped run: the child's destructor below still kills and reaps it.
            }
        }
        if (child->has_exited())
            (void)child->reap();
    }

    PendingRequests& pending() { return pending_; }

private:
    // A reply goes to its request; a request of the server is answered at once, from a task of
    // its own so that the reader never waits for the input pipe.
    void dispatch(Json message)
    {
        auto answer = answer_server_request(message);
        if (!answer) {
            pending_.deliver(std::move(message));
            return;
        }
        asio::co_spawn(
            stdin_.get_executor(),
            [](std::weak_ptr<StdioConnection> weak, Json answer) -> asio::awaitable<void> {
                if (auto connection = weak.lock())
                    (void)co_await connection->send(answer, connection->options_.server_answer);
            }(weak_from_this(), std::move(*answer)),
            asio::detached);
    }

    asio::awaitable<Result<void>> send(const Json& message, std::chrono::milliseconds timeout)
    {
        if (!pending_.open())
            co_return Error("MCP-процесс остановлен");
        // Serialised before the lock, so the lock is held only for the write itself.
        std::string line = dump_compact(message);
        line += '\n';
        AsyncLock::Held held = co_await stdin_lock_.acquire();
        if (!pending_.open())
            co_return Error("MCP-процесс остановлен");
        auto writing = asio::async_write(stdin_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
        auto limited = within_limit(std::move(writing), timeout);
        auto result = co_await std::move(limited);
        if (!result)
            co_return Error("таймаут записи в MCP");
        auto [error, written] = *result;
        if (error)
            co_return Error("запись в MCP: " + error.message());
        co_return Result<void>();
    }

    static asio::awaitable<void> stdout_reader(std::weak_ptr<StdioConnection> weak, std::shared_ptr<Descriptor> pipe,
                                               std::size_t limit)
    {
        try {
            co_await read_lines(
                *pipe, limit,
                [&weak](std::string_view line) {
                    if (text::is_blank(line))
                        return true;
                    // A line that is not UTF-8 ends the connection: the stream cannot be trusted.
                    if (!text::is_valid_utf8(line))
                        return false;
                    auto message = parse_json(line);
                    if (!message) {
                        copy_to_stderr("MCP stdio: сервер прислал не JSON-RPC в stdout");
                        return true;
                    }
                    if (auto connection = weak.lock())
                        connection->dispatch(std::move(*message));
                    return true;
                },
                [](std::string_view) {
                    copy_to_stderr("MCP stdio: строка длиннее 64 МБ — чтение остановлено");
                    return false;
                });
        } catch (const std::exception&) {
        }
        boost::system::error_code ignored;
        pipe->close(ignored);
        if (auto connection = weak.lock())
            connection->pending_.clear();
    }

    // Drains the pipe to its end: a server that logs one bad byte must not block on a full
    // stderr pipe. The lines go to the copier, which never makes the strand wait for our own
    // error stream, so a blocked one cannot stall the stdout reader beside it.
    static asio::awaitable<void> stderr_reader(std::string name, std::shared_ptr<Descriptor> pipe, std::size_t limit)
    {
        const std::string prefix = "MCP " + name + ": ";
        try {
            co_await read_lines(
                *pipe, limit,
                [&prefix, limit](std::string_view line) {
                    copy_to_stderr(prefix + std::string(cut_bytes(text::to_valid_utf8(line), limit)));
                    return true;
                },
                [&prefix, limit](std::string_view head) {
                    copy_to_stderr(prefix + std::string(cut_bytes(text::to_valid_utf8(head), limit)));
                    return true;
                });
        } catch (const std::exception&) {
        }
        boost::system::error_code ignored;
        pipe->close(ignored);
    }

    std::string name_;
    TransportOptions options_;
    PendingRequests pending_;
    AsyncLock stdin_lock_;
    Descriptor stdin_;
    asio::strand<asio::any_io_executor> readers_strand_;
    std::shared_ptr<Descriptor> stdout_;
    std::shared_ptr<Descriptor> stderr_;
    int pidfd_ = -1;
    std::atomic<bool> closed_{false};
    std::mutex child_mutex_;
    std::unique_ptr<process::ChildProcess> child_;
};

std::string find_stdio_program(const std::string& command, const std::map<std::string, std::string>& env)
{
    if (command.find('/') != std::string::npos)
        return command;
    std::string search;
    if (auto path = env.find("PATH"); path != env.end())
        search = path->second;
    else if (const char* inherited = std::getenv("PATH"))
        search = inherited;
    if (auto found = find_program_on_path(command, search))
        return found->string();
    return command;
}

asio::awaitable<Result<std::shared_ptr<McpTransport>>> start_stdio_transport(const McpServerConfig& config,
                                                                             TransportOptions options)
{
    // A write to a child that has gone must fail with EPIPE, not end the program.
    static const bool sigpipe_ignored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)sigpipe_ignored;

    const auto& transport = config.transport;
    process::ProcessSpec spec;
    spec.program = find_stdio_program(transport.command, transport.env);
    spec.args = transport.args;
    for (const auto& [key, value] : transport.env)
        spec.env.emplace_back(key, value);
    spec.input = process::Input::pipe;
    auto started = process::ChildProcess::start(spec);
    if (!started) {
        // The system's own words ("No such file or directory") do not say what was missing.
        const std::string prefix = "не запустить MCP-сервер «" + config.name + "»: ";
        if (started.error().code == ErrorCode::not_found)
            co_return Error(prefix + "команда «" + transport.command + "» не найдена — установите её или укажите полный путь");
        co_return Error(prefix + "команда «" + transport.command + "»: " + started.error().message);
    }
    auto connection =
        std::make_shared<StdioConnection>(co_await asio::this_coro::executor, config.name, std::move(options));
    connection->attach(std::move(*started));
    connection->start_readers();
    co_return std::shared_ptr<McpTransport>(std::move(connection));
}

void kill_all_stdio_children()
{
    for (auto& slot : live_children().take())
        process::kill_process_tree(*slot);
}

}  // namespace kavra::mcp
