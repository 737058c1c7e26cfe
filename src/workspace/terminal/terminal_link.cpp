#include "workspace/terminal/terminal_link.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "core/output_decoder.hpp"
#include "core/json.hpp"

namespace kavra::workspace {

namespace {

// After the shell has ended, what is readable is read in at most this many blocks: a background
// job that keeps printing must not hold the end back.
constexpr int terminal_drain_blocks = 64;

constexpr std::string_view terminal_replacement_character = "\xEF\xBF\xBD";

class TerminalReader {
public:
    explicit TerminalReader(TerminalReaderParts parts)
        : parts_(std::move(parts))
        , buffer_(terminal_read_block_bytes)
    {
    }

    void run()
    {
        stream_until_close();
        close_down();
    }

private:
    // Output until the terminal is closed; the end of output (sent as "exit") comes earlier
    // when the shell ends first.
    void stream_until_close()
    {
        TerminalLink& link = *parts_.link;
        while (!link.close_requested()) {
            pollfd watched[3];
            nfds_t count = 0;
            watched[count++] = {link.wake_fd(), POLLIN, 0};
            int master_slot = -1;
            int child_slot = -1;
            const bool paused = link.output_paused();
            if (output_open_) {
                // While the page is behind, the terminal is left unread: it fills, and what prints
                // into it blocks. Its hang-up is reported whatever is asked for, so it is not
                // watched at all then unless input waits to be written.
                const short events = static_cast<short>((paused ? 0 : POLLIN) | (link.has_queued_input() ? POLLOUT : 0));
                master_slot = static_cast<int>(count);
                watched[count++] = {events != 0 ? parts_.master->fd() : -1, events, 0};
                if (!shell_ended_) {
                    child_slot = static_cast<int>(count);
                    watched[count++] = {parts_.child->pidfd(), POLLIN, 0};
                }
            }
            if (::poll(watched, count, -1) < 0) {
                if (errno == EINTR)
                    continue;
                // Nothing sensible is left to wait for: end the output and wait for the close.
                if (output_open_)
                    end_output();
                else
                    return;
                continue;
            }
            if (watched[0].revents != 0)
                link.clear_wake();
            if (!output_open_)
                continue;
            if (child_slot >= 0 && watched[child_slot].revents != 0)
                shell_ended_ = true;
            const short ready = watched[master_slot].revents;
            if ((ready & POLLOUT) != 0)
                link.flush_input(*parts_.master);
            bool ended = false;
            if (!paused && (ready & (POLLIN | POLLHUP | POLLERR)) != 0)
                ended = !read_block();
            if (!ended && shell_ended_)
                ended = drain();
            if (ended)
                end_output();
        }
    }

    // The shell has gone; a background job may still hold the terminal open, so the output ends
    // once what was readable then has been read, at most `terminal_drain_blocks` blocks, as fast
    // as the page takes it. True when the output has ended.
    bool drain()
    {
        while (drain_blocks_left_ > 0) {
            if (parts_.link->output_paused())
                return false;
            --drain_blocks_left_;
            const auto got = parts_.master->read(buffer_.data(), buffer_.size());
            if (got.kind != platform::PtyRead::Kind::data || !send_block(got.bytes))
                return true;
        }
        return true;
    }

    // One block; false at the end of output or when the receiver has gone. A terminal hands
    // over what a fast program prints in pieces of a few hundred bytes, and each message costs
    // the main thread and the page the same whatever its size: what follows within
    // `terminal_gather_window` is read into the same block, as terminal front ends batch it.
    bool read_block()
    {
        std::size_t filled = 0;
        bool ended = false;
        const auto until = std::chrono::steady_clock::now() + terminal_gather_window;
        while (filled < buffer_.size()) {
            const auto got = parts_.master->read(buffer_.data() + filled, buffer_.size() - filled);
            if (got.kind == platform::PtyRead::Kind::data) {
                filled += got.bytes;
                continue;
            }
            if (got.kind == platform::PtyRead::Kind::end) {
                ended = true;
                break;
            }
            if (filled == 0 || !more_arrives_before(until))
                break;
        }
        if (filled > 0 && !send_block(filled))
            return false;
        return !ended;
    }

    // Waits for more output until `until`; a close or input to write cuts the wait short.
    bool more_arrives_before(std::chrono::steady_clock::time_point until) const
    {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        pollfd watched[2] = {{parts_.master->fd(), POLLIN, 0}, {parts_.link->wake_fd(), POLLIN, 0}};
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
        return ::ppoll(watched, 2, &wait, nullptr) > 0 && watched[1].revents == 0 && watched[0].revents != 0;
    }

    bool send_block(std::size_t bytes)
    {
        const std::string text
            = decode_output_chunk(decoder_, std::string_view(buffer_.data(), bytes));
        if (text.empty())
            return true;
        // Counted before it is sent: the page may acknowledge it before the sink returns.
        const bool follow_delivery = delivering();
        parts_.link->note_sent(text.size(), follow_delivery);
        if (!parts_.sink(terminal_data_message(text))) {
            receiver_gone_ = true;
            return false;
        }
        if (follow_delivery)
            follow_through_main_thread(text.size());
        return true;
    }

    bool delivering() const
    {
        if (!parts_.delivery)
            return false;
        std::lock_guard lock(parts_.readers->mutex);
        return parts_.readers->delivering;
    }

    // Queued behind the message just sent, so it runs once the main thread has passed it on.
    void follow_through_main_thread(std::size_t bytes)
    {
        std::lock_guard lock(parts_.readers->mutex);
        if (parts_.readers->delivering)
            parts_.delivery([link = parts_.link, bytes] { link->note_delivered(bytes); });
    }

    void end_output()
    {
        output_open_ = false;
        parts_.link->mark_ended();
        // A sequence cut off by the end is shown as what it is rather than lost silently.
        if (!decoder_.held.empty() && !receiver_gone_)
            receiver_gone_ = !parts_.sink(terminal_data_message(std::string(terminal_replacement_character)));
        // The terminal reports its end when the last slave descriptor closes, which can come
        // just before the shell's zombie exists: the status is waited for a short while.
        std::optional<int> code;
        if (parts_.child->wait_for_end(shell_ended_ ? std::chrono::milliseconds(0) : parts_.times.exit_status_wait))
            code = parts_.child->exit_code();
        exit_sent_ = true;
        if (!receiver_gone_)
            parts_.sink(terminal_exit_message(code));
    }

    void close_down()
    {
        // Letting go of the master (the entry has let go already) hangs the terminal up.
        parts_.master.reset();
        parts_.child->hang_up_session();
        if (!parts_.child->wait_for_end(parts_.times.close_grace))
            parts_.child->signal(SIGKILL);
        parts_.child->reap();
        if (!exit_sent_)
            parts_.sink(terminal_exit_message(std::nullopt));
    }

    TerminalReaderParts parts_;
    std::vector<char> buffer_;
    OutputDecoder decoder_;
    int drain_blocks_left_ = terminal_drain_blocks;
    bool output_open_ = true;
    bool shell_ended_ = false;
    bool exit_sent_ = false;
    bool receiver_gone_ = false;
};

void note_reader_end(TerminalReaders& readers)
{
    std::lock_guard lock(readers.mutex);
    --readers.running;
    readers.changed.notify_all();
}

}  // namespace

Result<std::shared_ptr<TerminalLink>> TerminalLink::create()
{
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.is_open())
        return Error{ErrorCode::io, system_text(errno)};
    return std::make_shared<TerminalLink>(std::move(wake));
}

TerminalLink::TerminalLink(FileDescriptor wake)
    : wake_(std::move(wake))
{
}

Result<void> TerminalLink::send_input(platform::PtyMaster& master, std::string_view bytes)
{
    std::lock_guard lock(mutex_);
    if (ended_ || closing_)
        return {};
    if (bytes.size() > terminal_input_limit_bytes - queued_bytes_)
        return Error{"терминал не успевает принимать ввод — подождите и повторите"};
    std::size_t written = 0;
    if (queued_.empty()) {
        auto put = master.write(bytes);
        if (!put) {
            // The slave side has gone: the shell is ending, and its input goes nowhere.
            if (put.error().detail == "hung up")
                return {};
            return put.error();
        }
        written = *put;
    }
    if (written == bytes.size())
        return {};
    queued_.emplace_back(bytes.substr(written));
    queued_bytes_ += bytes.size() - written;
    wake();
    return {};
}

void TerminalLink::flush_input(platform::PtyMaster& master)
{
    std::lock_guard lock(mutex_);
    write_queued(master);
}

void TerminalLink::write_queued(platform::PtyMaster& master)
{
    while (!queued_.empty()) {
        const std::string& head = queued_.front();
        auto put = master.write(std::string_view(head).substr(head_offset_));
        if (!put) {
            // Nobody can take it any more.
            queued_.clear();
            head_offset_ = 0;
            queued_bytes_ = 0;
            return;
        }
        if (*put == 0)
            return;
        head_offset_ += *put;
        queued_bytes_ -= *put;
        if (head_offset_ == head.size()) {
            queued_.pop_front();
            head_offset_ = 0;
        }
    }
}

void TerminalLink::note_sent(std::size_t bytes, bool undelivered)
{
    std::lock_guard lock(mutex_);
    unacknowledged_bytes_ += bytes;
    if (undelivered)
        undelivered_bytes_ += bytes;
    update_output_pause();
}

void TerminalLink::note_delivered(std::size_t bytes)
{
    std::lock_guard lock(mutex_);
    undelivered_bytes_ -= std::min(bytes, undelivered_bytes_);
    update_output_pause();
}

void TerminalLink::acknowledge(std::size_t bytes)
{
    std::lock_guard lock(mutex_);
    unacknowledged_bytes_ -= std::min(bytes, unacknowledged_bytes_);
    update_output_pause();
}

void TerminalLink::update_output_pause()
{
    // Each mark pair on its own: the page catching up must not wait for the main thread's queue
    // to drain below its low mark, nor the other way round.
    if (page_behind_)
        page_behind_ = unacknowledged_bytes_ > terminal_unacknowledged_low_bytes;
    else
        page_behind_ = unacknowledged_bytes_ >= terminal_unacknowledged_high_bytes;
    if (main_thread_behind_)
        main_thread_behind_ = undelivered_bytes_ > terminal_undelivered_low_bytes;
    else
        main_thread_behind_ = undelivered_bytes_ >= terminal_undelivered_high_bytes;
    const bool paused = page_behind_ || main_thread_behind_;
    if (output_paused_ && !paused)
        wake();
    output_paused_ = paused;
}

bool TerminalLink::output_paused() const
{
    std::lock_guard lock(mutex_);
    return output_paused_;
}

TerminalOutputFlow TerminalLink::output_flow() const
{
    std::lock_guard lock(mutex_);
    return {unacknowledged_bytes_, undelivered_bytes_, output_paused_};
}

bool TerminalLink::has_queued_input() const
{
    std::lock_guard lock(mutex_);
    return !queued_.empty();
}

void TerminalLink::mark_ended()
{
    std::lock_guard lock(mutex_);
    ended_ = true;
    queued_.clear();
    head_offset_ = 0;
    queued_bytes_ = 0;
}

void TerminalLink::request_close()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake();
}

bool TerminalLink::close_requested() const
{
    std::lock_guard lock(mutex_);
    return closing_;
}

void TerminalLink::wake() const
{
    const std::uint64_t one = 1;
    // A full counter still wakes the reader, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t put = ::write(wake_.get(), &one, sizeof one);
}

void TerminalLink::clear_wake() const
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &count, sizeof count);
}

std::string terminal_data_message(const std::string& text)
{
    OrderedJson message;
    message["type"] = "data";
    message["data"] = text;
    return dump_compact(message);
}

std::string terminal_exit_message(std::optional<int> code)
{
    OrderedJson message;
    message["type"] = "exit";
    message["code"] = code ? OrderedJson(*code) : OrderedJson(nullptr);
    return dump_compact(message);
}

Result<void> start_terminal_reader(TerminalReaderParts parts)
{
    auto readers = parts.readers;
    {
        std::lock_guard lock(readers->mutex);
        ++readers->running;
    }
    try {
        std::thread([reader = std::make_shared<TerminalReader>(std::move(parts)), readers] {
            reader->run();
            note_reader_end(*readers);
        }).detach();
    } catch (const std::system_error& failure) {
        note_reader_end(*readers);
        return Error{ErrorCode::io, system_text(failure.code().value())};
    }
    return {};
}

}  // namespace kavra::workspace
