#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_descriptor.hpp"
#include "core/result.hpp"
#include "platform/pty.hpp"
#include "workspace/terminals.hpp"

// What a terminal's entry in `Terminals` and its reader thread share: the queue of input the
// terminal has not taken yet, the output sent and not yet taken by the page, whether the shell's
// output has ended, whether the terminal was closed, and the eventfd that wakes the reader.
namespace kavra::workspace {

// The most input a terminal may have waiting before `term_write` refuses more.
inline constexpr std::size_t terminal_input_limit_bytes = std::size_t{16} * 1024 * 1024;
// The largest block read from a terminal, and so the largest "data" message before decoding.
inline constexpr std::size_t terminal_read_block_bytes = std::size_t{64} * 1024;
// How long the reader waits for more output to send with what it has read.
inline constexpr std::chrono::milliseconds terminal_gather_window{4};

// Output flow control, as terminal front ends do it: the reader stops reading the terminal once
// the page has the high mark of sent output unacknowledged (or the main thread its high mark still
// queued), and reads again once each mark crossed is down to its low one. A program
// that prints faster than the page draws then blocks in its own write, and nothing piles up here.
// The page acknowledges in steps smaller than the low mark, so what it leaves unacknowledged at
// rest never holds the reader back.
inline constexpr std::size_t terminal_unacknowledged_high_bytes = std::size_t{512} * 1024;
inline constexpr std::size_t terminal_unacknowledged_low_bytes = std::size_t{128} * 1024;
inline constexpr std::size_t terminal_undelivered_high_bytes = std::size_t{256} * 1024;
inline constexpr std::size_t terminal_undelivered_low_bytes = std::size_t{64} * 1024;

// Thread-safe.
class TerminalLink {
public:
    // Fails with the system's text when no eventfd can be had.
    static Result<std::shared_ptr<TerminalLink>> create();

    explicit TerminalLink(FileDescriptor wake);

    // Input from `term_write`: dropped once the output has ended; refused over the limit;
    // written at once as far as the terminal takes it, the rest queued for the reader.
    Result<void> send_input(platform::PtyMaster& master, std::string_view bytes);
    // The reader writes what is queued as far as the terminal takes it.
    void flush_input(platform::PtyMaster& master);
    bool has_queued_input() const;

    // Output of `bytes` (the UTF-8 text of one "data" message) went to the sink; `undelivered`
    // when it also waits in the main thread's queue until `note_delivered`.
    void note_sent(std::size_t bytes, bool undelivered);
    // The main thread has handed output of `bytes` on to the page.
    void note_delivered(std::size_t bytes);
    // The page has written output of `bytes` to its screen; more than is outstanding counts as
    // all of it.
    void acknowledge(std::size_t bytes);
    // Whether the reader must leave the terminal unread for now.
    bool output_paused() const;
    TerminalOutputFlow output_flow() const;

    // The output has ended: queued input is dropped, later input too.
    void mark_ended();
    void request_close();
    bool close_requested() const;

    int wake_fd() const { return wake_.get(); }
    void clear_wake() const;

private:
    void wake() const;
    // Writes the queue's head onward; the lock is held.
    void write_queued(platform::PtyMaster& master);
    // Pauses at either high mark, resumes (and wakes the reader) once each that was crossed is
    // back to its low mark; the lock is held.
    void update_output_pause();

    FileDescriptor wake_;
    mutable std::mutex mutex_;
    std::deque<std::string> queued_;
    std::size_t head_offset_ = 0;  // bytes of the first queued piece already written
    std::size_t queued_bytes_ = 0;
    std::size_t unacknowledged_bytes_ = 0;
    std::size_t undelivered_bytes_ = 0;
    bool page_behind_ = false;
    bool main_thread_behind_ = false;
    bool output_paused_ = false;
    bool ended_ = false;
    bool closing_ = false;
};

// Counts the reader threads still running, so the program's exit can wait for them. Once
// `delivering` is false (`Terminals` is going) no reader hands anything to the main thread any
// more: its queue may be gone with the program.
struct TerminalReaders {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    bool delivering = true;
};

// What one reader thread owns.
struct TerminalReaderParts {
    std::uint32_t id = 0;
    std::shared_ptr<TerminalLink> link;
    std::shared_ptr<platform::PtyMaster> master;
    std::unique_ptr<platform::PtyChild> child;
    TerminalSink sink;
    TerminalDelivery delivery;
    TerminalTimes times;
    std::shared_ptr<TerminalReaders> readers;
};

// Starts the reader thread, detached; it counts itself in `parts.readers` until it ends. Fails
// with the system's text when no thread can be had (the parts are then dropped, which kills
// and reaps the child).
Result<void> start_terminal_reader(TerminalReaderParts parts);

// The messages, as JSON text with "type" first.
std::string terminal_data_message(const std::string& text);
std::string terminal_exit_message(std::optional<int> code);

}  // namespace kavra::workspace
