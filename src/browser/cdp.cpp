/*
 * Carries DevTools commands over a pair of pipes and matches replies to the calls waiting for
 * them. `call` registers a one-reply slot under a fresh number, then queues the JSON text; the
 * write loop sends it with a closing NUL, and the read loop splits incoming bytes at NULs and
 * passes a reply to the slot with its number. Both loops run on one strand and co-own the state
 * with the connection object, so it stays valid while a loop still runs. When the reader ends, it
 * fails the waiting calls and closes the queue, which `closed` reports.
 */
#include "browser/cdp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "core/text.hpp"
#include "core/within_limit.hpp"

namespace kavra::browser {

using kavra::text::char_count;
using kavra::text::take_chars;
using kavra::text::to_valid_utf8;
using kavra::text::trim;

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A browser's screenshot reply is several megabytes of Base64; a message longer than this
// (no NUL byte within it) ends the connection.
constexpr std::size_t message_max_bytes = 256ull * 1024 * 1024;
// Outgoing commands queue without bound in practice: callers hold the browser's lock, so at
// most a few wait at once; a full queue only makes the sender wait.
constexpr std::size_t outgoing_capacity = 64;
// Characters of an outgoing command kept in the log, so a long script shows up there only by its
// start.
constexpr std::size_t log_chars = 120;

// What the reader hands to a waiting command.
struct CdpReply {
    // Stays false for an error reply: `call` then reads `error`, otherwise `value`, which is null
    // when the reply had no "result".
    bool ok = false;
    Json value;
    std::string error;
};

using ReplySlot = asio::experimental::concurrent_channel<void(error_code, CdpReply)>;
using Outgoing = asio::experimental::concurrent_channel<void(error_code, std::string)>;
using Descriptor = asio::posix::stream_descriptor;

}  // namespace

// Owned jointly by the connection object, the two loops and the close that the destructor posts,
// so the descriptors and the queue live until the last of them is done.
struct CdpConnection::Shared {
    Shared(asio::strand<asio::any_io_executor> s, std::optional<std::filesystem::path> log,
           std::chrono::milliseconds wait)
        : strand(std::move(s)), from_browser(strand), to_browser(strand), outgoing(strand, outgoing_capacity),
          log_path(std::move(log)), reply_wait(wait)
    {
    }

    // Declared first because the descriptors and the queue are built from it, and members are
    // initialised in declaration order.
    asio::strand<asio::any_io_executor> strand;
    Descriptor from_browser;
    Descriptor to_browser;
    Outgoing outgoing;
    const std::optional<std::filesystem::path> log_path;
    const std::chrono::milliseconds reply_wait;
    // Calls from several threads get distinct numbers, and a number is not reused after a timeout,
    // so a late reply cannot reach a newer command.
    std::atomic<std::uint64_t> next_id{1};

    // Held only for one insert, removal or clearing; nothing awaits under it.
    std::mutex pending_mutex;
    std::map<std::uint64_t, std::shared_ptr<ReplySlot>> pending;
    // Set under the same lock as the clearing and never reset: a call either gets its slot in
    // before the clearing and is closed by it, or sees the flag and fails at once.
    bool pending_closed = false;

    // Finds and removes in one locked step, so a slot goes to a single taker. Null for an unknown
    // number, such as a second reply with the same id or one that comes after its timeout.
    std::shared_ptr<ReplySlot> take_pending(std::uint64_t id)
    {
        std::lock_guard held(pending_mutex);
        auto found = pending.find(id);
        if (found == pending.end())
            return nullptr;
        auto slot = std::move(found->second);
        pending.erase(found);
        return slot;
    }

    // Every waiting command fails "браузер закрылся", and so does every later one: nothing can
    // answer them any more.
    void close_pending()
    {
        std::map<std::uint64_t, std::shared_ptr<ReplySlot>> taken;
        {
            std::lock_guard held(pending_mutex);
            pending_closed = true;
            // The slots are moved out so that the lock covers the swap alone; closing them, which
            // completes waiting receives, happens outside it.
            taken.swap(pending);
        }
        for (auto& [id, slot] : taken)
            slot->close();
    }
};

namespace {

// Writes one command fully before taking the next, so two messages cannot mix on the pipe. Ends
// when the queue is closed or a write fails.
asio::awaitable<void> cdp_write_loop(std::shared_ptr<CdpConnection::Shared> shared)
{
    for (;;) {
        auto [received, text] = co_await shared->outgoing.async_receive(asio::as_tuple(asio::use_awaitable));
        if (received)
            break;
        cdp_log_line(shared->log_path, "-> " + std::string(take_chars(text, log_chars)));
        // The NUL marks the end of the message for the browser; it is added after the log line so
        // that it stays out of the log.
        text.push_back('\0');
        auto [sent, bytes] =
            co_await asio::async_write(shared->to_browser, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        if (sent)
            break;
    }
    // A command queued after this fails at once instead of waiting out its time.
    shared->outgoing.close();
}

// Expects a JSON object. Events carry no id and are passed over, as is an id that is negative or
// not an integer: the sign is tested before the conversion to unsigned, which would turn -1 into a
// huge number.
void deliver(CdpConnection::Shared& shared, const Json& message)
{
    const auto id = message.find("id");
    const bool usable = id != message.end()
                        && (id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0));
    if (!usable)
        return;
    auto slot = shared.take_pending(id->get<std::uint64_t>());
    if (!slot)
        return;  // its command has stopped waiting
    CdpReply reply;
    // The presence of "error" alone makes the reply a failure, even when it is null or holds no
    // text.
    if (auto error = message.find("error"); error != message.end()) {
        const Json* text = nullptr;
        if (error->is_object()) {
            auto found = error->find("message");
            if (found != error->end() && found->is_string())
                text = &*found;
        }
        reply.error = text ? text->get<std::string>() : std::string("ошибка браузера");
    } else {
        reply.ok = true;
        if (auto result = message.find("result"); result != message.end())
            reply.value = *result;
    }
    // The slot has room for one reply, so this need not wait even when the call has not reached
    // its receive yet.
    slot->try_send(error_code{}, std::move(reply));
}

asio::awaitable<void> cdp_read_loop(std::shared_ptr<CdpConnection::Shared> shared)
{
    std::string buffer;
    for (;;) {
        // The end of the pipe, a read error or a message past the cap all end the connection.
        auto [failed, length] = co_await asio::async_read_until(
            shared->from_browser, asio::dynamic_buffer(buffer, message_max_bytes), '\0',
            asio::as_tuple(asio::use_awaitable));
        if (failed)
            break;
        // `length` counts the NUL, and the read may have brought in part of the next message. With
        // `{"id":1}`, a NUL and `{"i` in the buffer, length is 9: the text is the first 8 bytes,
        // and `{"i` stays for the next round.
        std::string text = buffer.substr(0, length - 1);
        buffer.erase(0, length);
        auto parsed = parse_json(text);
        // Text that does not parse is dropped without ending the connection, as the next message
        // starts cleanly after the NUL.
        if (!parsed)
            continue;
        const Json& message = *parsed;
        // The log gets the reply's number or the event's name, not the body, which keeps
        // screenshots of several megabytes out of it.
        std::string label = "?";
        if (message.is_object()) {
            if (auto id = message.find("id"); id != message.end())
                label = dump_compact(*id);
            else if (auto method = message.find("method"); method != message.end() && method->is_string())
                label = method->get<std::string>();
        }
        cdp_log_line(shared->log_path, "<- " + label);
        if (message.is_object())
            deliver(*shared, message);
    }
    cdp_log_line(shared->log_path, "соединение закрыто");
    // Both steps are needed: the first fails the calls already waiting for a reply, the second
    // stops the writer and makes `closed` true.
    shared->close_pending();
    shared->outgoing.close();
}

}  // namespace

std::string cdp_log_time(std::chrono::system_clock::time_point now)
{
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const long long nanos = since < 0 ? 0 : since;
    std::string text = std::to_string(nanos / 1'000'000'000);
    char fraction[16];
    // Padding to nine digits keeps the fraction's leading zeros: 5 ms past the second gives
    // "005000000", then ".005" once the trailing zeros go.
    std::snprintf(fraction, sizeof fraction, "%09lld", nanos % 1'000'000'000);
    std::string digits(fraction);
    while (!digits.empty() && digits.back() == '0')
        digits.pop_back();
    if (!digits.empty())
        text += "." + digits;
    return text + "s";
}

std::string seconds_text(std::chrono::milliseconds duration)
{
    const long long ms = duration.count() < 0 ? 0 : duration.count();
    std::string text = std::to_string(ms / 1000);
    // Adding 1000 and cutting the first digit pads to three places: 1050 ms leaves 50, which
    // becomes "1050", "050" and then "05", giving "1.05".
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    if (!fraction.empty())
        text += "." + fraction;
    return text;
}

void cdp_log_line(const std::optional<std::filesystem::path>& log_path, std::string_view line)
{
    if (!log_path)
        return;
    const int fd = ::open(log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    std::string entry = cdp_log_time(std::chrono::system_clock::now());
    entry += ' ';
    entry += line;
    entry += '\n';
    // One write: an appending write of a line lands whole, after whatever is there.
    (void)!::write(fd, entry.data(), entry.size());
    ::close(fd);
}

CdpConnection::CdpConnection(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared))
{
}

CdpConnection::~CdpConnection()
{
    // Ends a writer that is waiting for a command and makes later sends fail. The destructor does
    // not wait for the loops, which may still be finishing after it returns.
    shared_->outgoing.close();
    // The reader waits on its pipe (and the writer perhaps on a full one); closing both there
    // (on the strand, where the tasks run) ends them, and the reader clears what still waits.
    asio::post(shared_->strand, [shared = shared_] {
        error_code ignored;
        shared->from_browser.close(ignored);
        shared->to_browser.close(ignored);
    });
}

bool CdpConnection::closed() const
{
    // The queue serves as the one flag for the whole connection: the end of either loop closes it,
    // so a browser that exits is noticed even when no command is being sent.
    return !shared_->outgoing.is_open();
}

Result<std::unique_ptr<CdpConnection>> CdpConnection::open(asio::any_io_executor executor, int from_browser,
                                                           int to_browser, std::optional<std::filesystem::path> log_path,
                                                           std::chrono::milliseconds reply_wait)
{
    // A write to a browser that has gone must fail with EPIPE, not end the program.
    static const bool sigpipe_ignored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)sigpipe_ignored;

    auto shared = std::make_shared<Shared>(asio::make_strand(executor), std::move(log_path), reply_wait);
    error_code failed;
    shared->from_browser.assign(from_browser, failed);
    // A failed assign leaves the number with this function, so neither descriptor has an owner yet
    // and both are closed by hand.
    if (failed) {
        ::close(from_browser);
        ::close(to_browser);
        return Error{ErrorCode::failed, "не удалось подключиться к браузеру: " + failed.message()};
    }
    shared->to_browser.assign(to_browser, failed);
    if (failed) {
        ::close(to_browser);  // the other one is the descriptor object's now
        return Error{ErrorCode::failed, "не удалось подключиться к браузеру: " + failed.message()};
    }
    // The loops run detached, each with its own share of the state. One strand for both keeps
    // their work and the destructor's close from overlapping.
    asio::co_spawn(shared->strand, cdp_write_loop(shared), asio::detached);
    asio::co_spawn(shared->strand, cdp_read_loop(shared), asio::detached);
    return std::unique_ptr<CdpConnection>(new CdpConnection(std::move(shared)));
}

asio::awaitable<Result<Json>> CdpConnection::call(std::string method, Json params,
                                                  std::optional<std::string> session_id)
{
    const auto closed_text = [] { return Error{ErrorCode::failed, "браузер закрылся"}; };
    auto executor = co_await asio::this_coro::executor;
    // Capacity 1 lets the reader leave a reply that arrives before this call starts to receive;
    // with no room it would be lost.
    auto slot = std::make_shared<ReplySlot>(executor, 1);
    const std::uint64_t id = shared_->next_id.fetch_add(1);
    {
        std::lock_guard held(shared_->pending_mutex);
        if (shared_->pending_closed)
            co_return closed_text();
        // Registered before the command is queued, since a fast reply would otherwise find no slot
        // and be dropped.
        shared_->pending.emplace(id, slot);
    }
    Json message = Json::object();
    message["id"] = id;
    message["method"] = method;
    message["params"] = std::move(params);
    if (session_id)
        message["sessionId"] = *session_id;
    std::string text = dump_compact(message);

    auto [send_failed] = co_await shared_->outgoing.async_send(error_code{}, std::move(text),
                                                               asio::as_tuple(asio::use_awaitable));
    if (send_failed) {
        // The command never got into the queue, so no reply will come to remove the entry.
        shared_->take_pending(id);
        co_return closed_text();
    }
    auto receiving = slot->async_receive(asio::as_tuple(asio::use_awaitable));
    auto limited = within_limit(std::move(receiving), shared_->reply_wait);
    auto ended = co_await std::move(limited);
    if (!ended) {
        // Withdraws the slot so that a late reply is ignored. The browser is not told, and the
        // command may still take effect on the page.
        shared_->take_pending(id);
        co_return Error{ErrorCode::timed_out,
                        "браузер не ответил за " + seconds_text(shared_->reply_wait) + " с (" + method + ")"};
    }
    auto [receive_failed, reply] = std::move(*ended);
    // The slot was closed without a reply, which `close_pending` does when the reader ends.
    if (receive_failed)
        co_return closed_text();
    if (!reply.ok)
        co_return Error{ErrorCode::failed, std::move(reply.error)};
    co_return std::move(reply.value);
}

}  // namespace kavra::browser
