#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"

// The JSON-RPC 2.0 layer of the MCP client: message shapes, the request table of one
// connection that matches replies to waiting requests, and the checks that turn a reply into a
// result or a Russian error text.
namespace kavra::mcp {

// {"id", "jsonrpc": "2.0", "method", "params"}; without params the member is left out (JSON-RPC
// allows only an object or an array there, and reference servers drop a message with null).
Json jsonrpc_request(std::uint64_t id, std::string_view method, const std::optional<Json>& params);
Json jsonrpc_notification(std::string_view method, const std::optional<Json>& params);

// The id of a message when it is a non-negative JSON integer; "1", 1.0 and -1 are none.
std::optional<std::uint64_t> message_id(const Json& message);

// A message from the server that carries "method" is a request (with a string or number id)
// or a notification, never a reply, whatever its id.
bool is_server_call(const Json& message);

// The answer to a request from the server, when `message` is one: "ping" gets an empty result,
// every other method error -32601, since the client offers no capability a server could call
// (no roots, sampling or elicitation). None for replies and notifications. The transports send
// it at once, so a server that asks and waits never holds a request of ours.
std::optional<Json> answer_server_request(const Json& message);

// One waiting request's slot: holds at most one message; closing it without one wakes the
// waiter with "MCP-сервер отключился". Thread-safe.
class ReplySlot;

// The request table of one connection. Ids come from an atomic counter starting at 1; the map
// from id to slot is guarded by a mutex held only to insert, remove or clear. Thread-safe.
class PendingRequests {
public:
    PendingRequests();
    ~PendingRequests();
    PendingRequests(const PendingRequests&) = delete;
    PendingRequests& operator=(const PendingRequests&) = delete;

    // A fresh id and its slot, whose waiter resumes on `executor`.
    std::pair<std::uint64_t, std::shared_ptr<ReplySlot>> register_request(const boost::asio::any_io_executor& executor);
    // Hands a reply to the request waiting for its id; anything else, requests and
    // notifications of the server included, is dropped.
    void deliver(Json message);
    // Forgets a request (its slot is closed).
    void remove(std::uint64_t id);
    // Closes the table: every waiting request ends with "MCP-сервер отключился". Gives whether
    // the table was open before.
    bool clear();
    bool open() const { return open_.load(); }
    // How many requests wait now.
    std::size_t waiting() const;

private:
    std::atomic<std::uint64_t> next_id_{1};
    std::atomic<bool> open_{true};
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> waiting_;
};

// Forgets a request's id when it goes out of scope, unless disarmed because a reply took it: a
// coroutine frame ended by a stopped run, at any of its waits, leaves no id behind.
struct ForgetRequestOnExit {
    PendingRequests& table;
    std::uint64_t id;
    bool armed = true;
    ~ForgetRequestOnExit()
    {
        if (armed)
            table.remove(id);
    }
};

// Waits for the reply in `slot` up to `timeout` (the slot is looked at first). A time-out or a
// cancellation (the run stopped) removes the id from the table; a cancellation is rethrown.
boost::asio::awaitable<Result<Json>> wait_response(std::chrono::milliseconds timeout, PendingRequests& table,
                                                   std::uint64_t id, std::shared_ptr<ReplySlot> slot);

// The "result" of a reply to request `id`, or the error text of the reply.
Result<Json> check_jsonrpc_response(const Json& reply, std::uint64_t id);

// The value of `data` when it is a reply (a JSON object without "method") whose id is `id`;
// otherwise none.
std::optional<Json> parse_response_with_id(std::string_view data, std::uint64_t id);

// A reply body for error texts: trimmed, the first 4000 characters, "пустой ответ" when blank.
std::string body_excerpt(std::string_view body);

// A duration in seconds as the shortest decimal: 60000 ms → "60", 1500 → "1.5", 250 → "0.25".
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace kavra::mcp
