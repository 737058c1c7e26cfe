#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/timing.hpp"
#include "platform/pty.hpp"

// The open terminals of the terminal panel: shells on pseudo-terminals, local or on a remote
// target, each with one plain thread that reads its output.
namespace kavra::workspace {

// The answer of `term_open`.
struct TerminalInfo {
    std::uint32_t id = 0;
    std::string shell;  // what runs: "bash", "ssh root@host:2222"
    std::string cwd;    // where: a local folder, or the remote URI
};

// One open terminal as the updater's idle check sees it. A terminal is listed from its opening
// to its closing, also after its shell has ended.
struct OpenTerminal {
    std::uint32_t id = 0;
    std::optional<pid_t> shell_pid;
};

// Receives the messages of one terminal as JSON text with "type" first: {"type":"data",
// "data":…} for output, then one {"type":"exit","code":…}. False when the receiver has gone.
// Called on the terminal's reader thread.
using TerminalSink = std::function<bool(const std::string& json_text)>;

// Where the sink's messages wait for the main thread, this hands `work` to that thread behind
// them, so it runs once they have gone on to the page. Called on the terminal's reader thread.
// Empty where the sink delivers at once.
using TerminalDelivery = std::function<void(std::function<void()> work)>;

// The output of one terminal on its way to the page, in bytes of UTF-8 text.
struct TerminalOutputFlow {
    std::size_t unacknowledged_bytes = 0;  // sent, and not yet acknowledged by the page
    std::size_t undelivered_bytes = 0;     // sent, and still waiting for the main thread
    bool paused = false;                   // the reader leaves the terminal unread meanwhile
};

// What a new terminal starts, and how `term_open` describes it.
struct TerminalLaunch {
    platform::PtyProgram program;
    std::string shell;
    std::string cwd;
};

// The waits of the terminals, taken from `Timing`.
struct TerminalTimes {
    std::chrono::milliseconds exit_status_wait{};
    std::chrono::milliseconds close_grace{};
    std::chrono::milliseconds shutdown_wait{};

    static TerminalTimes from(const Timing& timing)
    {
        return {timing.terminal_exit_status_wait, timing.terminal_close_grace, timing.terminal_shutdown_wait};
    }
};

class TerminalLink;
struct TerminalReaders;

// The state object. Ids count from 1 and are never reused. The commands run on the main thread
// and hold the lock only for the lookup and the one non-blocking call on the terminal found, so
// a shell that does not read its input never blocks them. Thread-safe.
class Terminals {
public:
    explicit Terminals(TerminalTimes times = TerminalTimes::from(Timing::defaults()));
    // Closes what is still open, as `close_all` does.
    ~Terminals();
    Terminals(const Terminals&) = delete;
    Terminals& operator=(const Terminals&) = delete;

    // Starts the program on a new pseudo-terminal of `size` (raised to 10 columns and 2 rows)
    // and its reader, which sends to `sink` as fast as the page acknowledges (`acknowledge`);
    // `delivery`, when given, is where the sink's messages wait for the main thread, so that
    // queue stays bounded too. Errors: "не удалось открыть терминал: {}", "не удалось запустить
    // {}: {}", or the system's text alone.
    Result<TerminalInfo> open(const TerminalLaunch& launch, platform::PtySize size, TerminalSink sink,
                              TerminalDelivery delivery = {});
    // Queues the bytes and writes at once what the terminal takes; the reader writes the rest as
    // the terminal takes it. Once the shell has ended the bytes are dropped. Errors: "терминал
    // уже закрыт", "терминал не успевает принимать ввод — подождите и повторите" (over 16 MiB
    // queued), or the system's text.
    Result<void> write(std::uint32_t id, std::string_view bytes);
    // Errors: "терминал уже закрыт", or the system's text.
    Result<void> resize(std::uint32_t id, platform::PtySize size);
    // The page has written `bytes` more of the terminal's output (counted as UTF-8 text) to its
    // screen; the reader reads on once little enough is outstanding. Error: "терминал уже
    // закрыт".
    Result<void> acknowledge(std::uint32_t id, std::uint64_t bytes);
    // Where the terminal's output stands; none for an id that is not open.
    std::optional<TerminalOutputFlow> output_flow(std::uint32_t id) const;
    // Removes the terminal and returns at once; its reader hangs the terminal up, sends SIGHUP
    // to every process group of its session, kills the shell after the grace, reaps it and
    // sends the "exit" message (code null) unless it sent one already. An unknown id is no
    // error.
    void close(std::uint32_t id);
    // Closes every terminal so, and waits (bounded) until their readers have finished.
    void close_all();

    // The open terminals with their shells' process ids, read under the lock.
    std::vector<OpenTerminal> list() const;

private:
    struct Entry {
        std::shared_ptr<TerminalLink> link;
        std::shared_ptr<platform::PtyMaster> master;
        pid_t shell_pid = -1;
    };

    TerminalTimes times_;
    std::atomic<std::uint32_t> last_id_{0};
    std::shared_ptr<TerminalReaders> readers_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Entry> entries_;
};

}  // namespace kavra::workspace
