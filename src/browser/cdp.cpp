#include "browser/cdp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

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
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// A browser's screenshot reply is several megabytes of Base64; Beast's default of 16 MiB
// would end the connection on a tall page.
constexpr std::uint64_t message_max_bytes = 256ull * 1024 * 1024;
// Outgoing commands queue without bound in practice: callers hold the browser's lock, so at
// most a few wait at once; a full queue only makes the sender wait.
constexpr std::size_t outgoing_capacity = 64;
constexpr std::size_t log_chars = 120;

// What the reader hands to a waiting command.
struct CdpReply {
    bool ok = false;
    Json value;
    std::string error;
};

using ReplySlot = asio::experimental::concurrent_channel<void(error_code, CdpReply)>;
using Outgoing = asio::experimental::concurrent_channel<void(error_code, std::string)>;
using Socket = websocket::stream<beast::tcp_stream>;

struct Endpoint {
    std::string host;
    std::string port;
    std::string path;
};

std::optional<Endpoint> split_endpoint(std::string_view endpoint)
{
    constexpr std::string_view scheme = "ws://";
    if (endpoint.substr(0, scheme.size()) != scheme)
        return std::nullopt;
    endpoint.remove_prefix(scheme.size());
    const auto slash = endpoint.find('/');
    std::string_view authority = endpoint.substr(0, slash);
    Endpoint out;
    out.path = slash == std::string_view::npos ? "/" : std::string(endpoint.substr(slash));
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == authority.size() || colon == 0)
        return std::nullopt;
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
    return out;
}

}  // namespace

struct CdpConnection::Shared {
    Shared(asio::strand<asio::any_io_executor> s, std::optional<std::filesystem::path> log,
           std::chrono::milliseconds wait)
        : strand(std::move(s)), ws(strand), outgoing(strand, outgoing_capacity), log_path(std::move(log)),
          reply_wait(wait)
    {
    }

    asio::strand<asio::any_io_executor> strand;
    Socket ws;
    Outgoing outgoing;
    const std::optional<std::filesystem::path> log_path;
    const std::chrono::milliseconds reply_wait;
    std::atomic<std::uint64_t> next_id{1};

    // Held only for one insert, removal or clearing; nothing awaits under it.
    std::mutex pending_mutex;
    std::map<std::uint64_t, std::shared_ptr<ReplySlot>> pending;
    bool pending_closed = false;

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
            taken.swap(pending);
        }
        for (auto& [id, slot] : taken)
            slot->close();
    }
};

namespace {

asio::awaitable<void> cdp_write_loop(std::shared_ptr<CdpConnection::Shared> shared)
{
    for (;;) {
        auto [received, text] = co_await shared->outgoing.async_receive(asio::as_tuple(asio::use_awaitable));
        if (received)
            break;
        cdp_log_line(shared->log_path, "-> " + std::string(take_chars(text, log_chars)));
        shared->ws.text(true);
        auto [sent, bytes] = co_await shared->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        if (sent)
            break;
    }
    // A command queued after this fails at once instead of waiting out its time.
    shared->outgoing.close();
}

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
    slot->try_send(error_code{}, std::move(reply));
}

asio::awaitable<void> cdp_read_loop(std::shared_ptr<CdpConnection::Shared> shared)
{
    beast::flat_buffer buffer;
    for (;;) {
        auto [failed, bytes] = co_await shared->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        if (failed)
            break;
        const bool text_message = shared->ws.got_text();
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        if (!text_message)
            continue;
        auto parsed = parse_json(text);
        if (!parsed)
            continue;
        const Json& message = *parsed;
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
    std::FILE* file = std::fopen(log_path->c_str(), "ae");
    if (file == nullptr)
        return;
    std::string entry = cdp_log_time(std::chrono::system_clock::now());
    entry += ' ';
    entry += line;
    entry += '\n';
    std::fwrite(entry.data(), 1, entry.size(), file);
    std::fclose(file);
}

CdpConnection::CdpConnection(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared))
{
}

CdpConnection::~CdpConnection()
{
    shared_->outgoing.close();
    // The reader waits on the socket; closing it there (on the strand, where the reader runs)
    // ends the read, and the reader clears what still waits.
    asio::post(shared_->strand, [shared = shared_] {
        error_code ignored;
        beast::get_lowest_layer(shared->ws).socket().close(ignored);
    });
}

bool CdpConnection::closed() const
{
    return !shared_->outgoing.is_open();
}

asio::awaitable<Result<std::unique_ptr<CdpConnection>>> CdpConnection::connect(
    asio::any_io_executor executor, std::string endpoint, std::optional<std::filesystem::path> log_path,
    std::chrono::milliseconds reply_wait)
{
    auto failure = [](const std::string& why) {
        return Error{ErrorCode::failed, "не удалось подключиться к браузеру: " + why};
    };
    auto parts = split_endpoint(endpoint);
    if (!parts)
        co_return failure("неверный адрес " + endpoint);
    auto shared = std::make_shared<Shared>(asio::make_strand(executor), std::move(log_path), reply_wait);

    asio::ip::tcp::resolver resolver(shared->strand);
    auto [resolve_failed, found] =
        co_await resolver.async_resolve(parts->host, parts->port, asio::as_tuple(asio::use_awaitable));
    if (resolve_failed)
        co_return failure(resolve_failed.message());
    auto& lowest = beast::get_lowest_layer(shared->ws);
    auto [connect_failed, reached] = co_await lowest.async_connect(found, asio::as_tuple(asio::use_awaitable));
    (void)reached;
    if (connect_failed)
        co_return failure(connect_failed.message());
    shared->ws.read_message_max(message_max_bytes);
    auto [handshake_failed] = co_await shared->ws.async_handshake(parts->host + ":" + parts->port, parts->path,
                                                                  asio::as_tuple(asio::use_awaitable));
    if (handshake_failed)
        co_return failure(handshake_failed.message());

    asio::co_spawn(shared->strand, cdp_write_loop(shared), asio::detached);
    asio::co_spawn(shared->strand, cdp_read_loop(shared), asio::detached);
    co_return std::unique_ptr<CdpConnection>(new CdpConnection(std::move(shared)));
}

asio::awaitable<Result<Json>> CdpConnection::call(std::string method, Json params,
                                                  std::optional<std::string> session_id)
{
    const auto closed_text = [] { return Error{ErrorCode::failed, "браузер закрылся"}; };
    auto executor = co_await asio::this_coro::executor;
    auto slot = std::make_shared<ReplySlot>(executor, 1);
    const std::uint64_t id = shared_->next_id.fetch_add(1);
    {
        std::lock_guard held(shared_->pending_mutex);
        if (shared_->pending_closed)
            co_return closed_text();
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
        shared_->take_pending(id);
        co_return closed_text();
    }
    auto receiving = slot->async_receive(asio::as_tuple(asio::use_awaitable));
    auto limited = within_limit(std::move(receiving), shared_->reply_wait);
    auto ended = co_await std::move(limited);
    if (!ended) {
        shared_->take_pending(id);
        co_return Error{ErrorCode::timed_out,
                        "браузер не ответил за " + seconds_text(shared_->reply_wait) + " с (" + method + ")"};
    }
    auto [receive_failed, reply] = std::move(*ended);
    if (receive_failed)
        co_return closed_text();
    if (!reply.ok)
        co_return Error{ErrorCode::failed, std::move(reply.error)};
    co_return std::move(reply.value);
}

}  // namespace kavra::browser
