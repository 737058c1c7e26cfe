#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

// The message layer between the program and the agent's browser: the browser's DevTools pipe
// (a pair of pipes that only the program holds, so no other local process can reach the
// browser), numbered commands waiting for their replies, one task that writes and one that
// reads, and an optional traffic log.
namespace kavra::browser {

// Appends "{time} {line}\n" to the log file, opening and closing it for this one line so the
// log can be read or removed while the browser runs. The log holds what the agent types and
// the scripts it runs on pages, so a new file is the user's alone (0600) and a symbolic link
// at the path is not followed. Without a path, or when the file cannot be opened, nothing
// happens.
void cdp_log_line(const std::optional<std::filesystem::path>& log_path, std::string_view line);

// Seconds since the Unix epoch with up to nine fractional digits, trailing zeros and a bare
// point dropped, then "s": "1765781234.5s", "1765781234s".
std::string cdp_log_time(std::chrono::system_clock::time_point now);

// A duration in seconds, written as short as it goes: 30000 ms → "30", 1500 ms → "1.5".
std::string seconds_text(std::chrono::milliseconds duration);

// One DevTools connection over the browser's pipe: each message is one JSON text ended by a
// NUL byte, commands on one descriptor, replies and events on the other. Made by `open`,
// which starts its two tasks on a strand of the given executor; they hold the connection's
// shared parts, not the object. Destroying the object closes the outgoing queue (which ends
// the writer) and both descriptors (which ends the reader). `call` may be called from any
// thread; the connection's owner (the browser's lock) keeps commands one at a time.
class CdpConnection {
public:
    struct Shared;

    // Takes over `from_browser` (the read end of the pipe the browser writes) and `to_browser`
    // (the write end of the pipe it reads); both are closed on failure too. Fails with "не
    // удалось подключиться к браузеру: {error}".
    static Result<std::unique_ptr<CdpConnection>> open(boost::asio::any_io_executor executor, int from_browser,
                                                       int to_browser, std::optional<std::filesystem::path> log_path,
                                                       std::chrono::milliseconds reply_wait);

    ~CdpConnection();
    CdpConnection(const CdpConnection&) = delete;
    CdpConnection& operator=(const CdpConnection&) = delete;

    // Sends one command and waits for its reply, at most the reply wait from sending. The
    // reply's "result" (null when missing), or: the error's "message" ("ошибка браузера" when
    // it is not text), "браузер закрылся" when the connection is gone or goes while waiting,
    // "браузер не ответил за {seconds} с ({method})". Cancellable.
    boost::asio::awaitable<Result<Json>> call(std::string method, Json params,
                                              std::optional<std::string> session_id = std::nullopt);

    // True once the writer has ended or the outgoing queue was closed: the connection can
    // carry no more commands.
    bool closed() const;

private:
    explicit CdpConnection(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace kavra::browser
