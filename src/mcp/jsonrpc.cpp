/*
 * Builds JSON-RPC messages, pairs incoming replies with the coroutines waiting for them, and turns
 * a reply into a result or an error. A caller registers a request to get an id and a slot, sends
 * the message under that id, then awaits `wait_response`; the side that reads the connection
 * passes parsed messages to `deliver`, which finds the slot by id and fills its channel.
 * Registering has to come before sending, since a reply whose id is not in the table is dropped.
 * The map is changed only under the mutex, and channels are filled or closed after it is released.
 */
#include "mcp/jsonrpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <limits>
#include <variant>

#include "core/text.hpp"
#include "core/within_limit.hpp"

namespace kavra::mcp {

namespace asio = boost::asio;

class ReplySlot {
public:
    // Room for one message lets `deliver` store a reply before the waiter has begun to receive;
    // with a capacity of 0 such a reply would be lost.
    explicit ReplySlot(const asio::any_io_executor& executor) : channel(executor, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, Json)> channel;
};

namespace {

Json jsonrpc_message(std::optional<std::uint64_t> id, std::string_view method, const std::optional<Json>& params)
{
    Json message = Json::object();
    if (id)
        message["id"] = *id;
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    // This tests the optional, not the JSON: params that hold a JSON null are still written out as
    // null.
    if (params)
        message["params"] = *params;
    return message;
}

}  // namespace

Json jsonrpc_request(std::uint64_t id, std::string_view method, const std::optional<Json>& params)
{
    return jsonrpc_message(id, method, params);
}

Json jsonrpc_notification(std::string_view method, const std::optional<Json>& params)
{
    return jsonrpc_message(std::nullopt, method, params);
}

std::optional<std::uint64_t> message_id(const Json& message)
{
    if (!message.is_object())
        return std::nullopt;
    auto id = message.find("id");
    if (id == message.end())
        return std::nullopt;
    if (id->is_number_unsigned())
        return id->get<std::uint64_t>();
    // Json keeps signed and unsigned integers apart, so a value made from a plain int needs this
    // second check; 7 passes it and -1 does not.
    if (id->is_number_integer() && id->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(id->get<std::int64_t>());
    return std::nullopt;
}

bool is_server_call(const Json& message)
{
    return message.is_object() && message.contains("method");
}

std::optional<Json> answer_server_request(const Json& message)
{
    if (!is_server_call(message))
        return std::nullopt;
    auto id = message.find("id");
    // A null id counts as none here, and the id goes back exactly as it came, string or number.
    if (id == message.end() || !(id->is_string() || id->is_number()))
        return std::nullopt;
    Json answer = Json::object();
    answer["id"] = *id;
    answer["jsonrpc"] = "2.0";
    // Indexing a const object requires the key to exist, which `is_server_call` has established. A
    // "method" that is not a string ends in the error branch.
    const Json& method = message["method"];
    if (method.is_string() && method.get_ref<const std::string&>() == "ping")
        answer["result"] = Json::object();
    else
        answer["error"] = Json{{"code", -32601}, {"message", "Method not found"}};
    return answer;
}

PendingRequests::PendingRequests() = default;

PendingRequests::~PendingRequests()
{
    clear();
}

// Does not look at `open_`, so an id can still be taken after `clear`. A caller that registers
// first and checks `open()` afterwards cannot miss a close, because `clear` lowers the flag before
// it empties the map.
std::pair<std::uint64_t, std::shared_ptr<ReplySlot>> PendingRequests::register_request(
    const asio::any_io_executor& executor)
{
    const std::uint64_t id = next_id_.fetch_add(1);
    auto slot = std::make_shared<ReplySlot>(executor);
    std::shared_ptr<ReplySlot> replaced;
    {
        std::lock_guard held(mutex_);
        auto [it, inserted] = waiting_.try_emplace(id, slot);
        // An id can be taken already only after the 64-bit counter has wrapped; the older waiter
        // is then woken as disconnected instead of being left to its time-out.
        if (!inserted)
            replaced = std::exchange(it->second, slot);
    }
    if (replaced)
        replaced->channel.close();
    return {id, std::move(slot)};
}

void PendingRequests::deliver(Json message)
{
    // The server numbers its own requests, so its request 3 may arrive while our request 3 waits;
    // it must not be taken for the reply.
    if (is_server_call(message))
        return;
    auto id = message_id(message);
    if (!id)
        return;
    std::shared_ptr<ReplySlot> slot;
    {
        std::lock_guard held(mutex_);
        auto it = waiting_.find(*id);
        if (it == waiting_.end())
            return;
        // Taking the entry out under the lock means a second reply with the same id finds nothing
        // and is dropped.
        slot = std::move(it->second);
        waiting_.erase(it);
    }
    // The slot holds one message, so this never fails unless the waiter is gone.
    (void)slot->channel.try_send(boost::system::error_code(), std::move(message));
}

void PendingRequests::remove(std::uint64_t id)
{
    std::shared_ptr<ReplySlot> slot;
    {
        std::lock_guard held(mutex_);
        auto it = waiting_.find(id);
        // An unknown id is no error: the reply, or `clear`, may have taken the entry first.
        if (it == waiting_.end())
            return;
        slot = std::move(it->second);
        waiting_.erase(it);
    }
    slot->channel.close();
}

bool PendingRequests::clear()
{
    // The flag goes first: a send that starts now sees it and fails instead of waiting.
    const bool was_open = open_.exchange(false);
    // Swapping the map out lets the channels be closed without the lock; a woken waiter goes on to
    // call `remove`, which takes the same mutex and then finds nothing.
    std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> dropped;
    {
        std::lock_guard held(mutex_);
        dropped.swap(waiting_);
    }
    for (auto& [id, slot] : dropped)
        slot->channel.close();
    // The exchange gives true to one call only, even when several threads close the table
    // together.
    return was_open;
}

std::size_t PendingRequests::waiting() const
{
    std::lock_guard held(mutex_);
    return waiting_.size();
}

// `table` is held by reference and must outlive the coroutine. `slot` is held by value, so the
// channel survives its removal from the map.
asio::awaitable<Result<Json>> wait_response(std::chrono::milliseconds timeout, PendingRequests& table,
                                            std::uint64_t id, std::shared_ptr<ReplySlot> slot)
{
    // A reply that came before the wait is taken without starting the timer.
    std::optional<Json> early;
    bool closed = false;
    (void)slot->channel.try_receive([&](boost::system::error_code error, Json message) {
        if (error)
            closed = true;
        else
            early = std::move(message);
    });
    // Nothing to forget here: `deliver` erased the id before it filled the slot.
    if (early)
        co_return check_jsonrpc_response(*early, id);
    // Checked after the early reply, so a reply already in the slot wins over a close.
    if (closed || !slot->channel.is_open())
        co_return Error("MCP-сервер отключился");

    // Forgets the id on every way out but a reply: a time-out, and a stopped run, whose
    // cancellation may end this frame at any wait.
    ForgetRequestOnExit forget{table, id};

    // The receive does not throw, so whichever ends first ends the race.
    auto receiving = slot->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    auto limited = within_limit(std::move(receiving), timeout);
    auto outcome = co_await std::move(limited);
    // Looked at before the outcome, or a stopped run could pass for a time-out or a lost server.
    // It wins even over a reply that has just come, and the throw leaves `forget` armed.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (outcome) {
        auto [error, message] = std::move(*outcome);
        if (error)
            co_return Error("MCP-сервер отключился");
        forget.armed = false;
        co_return check_jsonrpc_response(message, id);
    }
    // `forget` removes the id on this return, so a reply that comes later is dropped by `deliver`.
    co_return Error(ErrorCode::timed_out, "MCP-сервер не ответил за " + seconds_text(timeout) + " с");
}

Result<Json> check_jsonrpc_response(const Json& reply, std::uint64_t id)
{
    auto got = message_id(reply);
    // This also turns away anything that is not an object, so the lookups below have one to work
    // on.
    if (!got || *got != id)
        return Error("MCP прислал ответ с чужим id");
    // The presence of "error" decides, before "result" is looked at. For example, code -32601 with
    // message "Method not found" becomes "Method not found (-32601)"; a code that is not an
    // integer is left out.
    if (auto error = reply.find("error"); error != reply.end()) {
        std::string text = "ошибка JSON-RPC";
        if (error->is_object()) {
            if (auto message = error->find("message"); message != error->end() && message->is_string())
                text = message->get<std::string>();
            if (auto code = error->find("code"); code != error->end()) {
                if (code->is_number_integer() && !code->is_number_unsigned())
                    text += " (" + std::to_string(code->get<std::int64_t>()) + ")";
                else if (code->is_number_unsigned() &&
                         code->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    text += " (" + std::to_string(code->get<std::uint64_t>()) + ")";
            }
        }
        return Error(text);
    }
    if (auto result = reply.find("result"); result != reply.end())
        return *result;
    return Error("в ответе MCP нет result");
}

std::optional<Json> parse_response_with_id(std::string_view data, std::uint64_t id)
{
    auto parsed = parse_json(data);
    if (!parsed || !parsed->is_object() || is_server_call(*parsed))
        return std::nullopt;
    auto got = message_id(*parsed);
    if (!got || *got != id)
        return std::nullopt;
    return std::move(*parsed);
}

std::string body_excerpt(std::string_view body)
{
    const std::string_view trimmed = text::trim(body);
    if (trimmed.empty())
        return "пустой ответ";
    return std::string(text::take_chars(trimmed, 4000));
}

std::string seconds_text(std::chrono::milliseconds duration)
{
    const double seconds = static_cast<double>(duration.count()) / 1000.0;
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    // Should the conversion fail, whole seconds are given and the fraction is cut: 1500 ms would
    // read "1".
    if (error != std::errc())
        return std::to_string(duration.count() / 1000);
    return std::string(buffer, end);
}

}  // namespace kavra::mcp
