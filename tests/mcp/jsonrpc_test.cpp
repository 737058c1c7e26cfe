/*
 * Exercises the JSON-RPC layer under the MCP client: how messages are written, how a reply is
 * accepted or turned into an error text, and how replies find the callers that wait for them. The
 * stateless functions are driven by tables of JSON texts. The PendingRequests tests share a
 * fixture and follow one path: register_request hands out an id and a slot, deliver puts a reply
 * into the slot with that id, and wait_response takes it out or ends with a timeout or a
 * disconnect. Registration has to come first, because both the delivery and the wait depend on its
 * id.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "mcp/jsonrpc.hpp"
#include "mcp/mcp_test_support.hpp"

namespace kavra::mcp {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Whole strings are compared, so a stray "params":null would fail the test. The keys come out in
// alphabetical order, which is why id stands before jsonrpc.
TEST(JsonRpc, WritesMessagesWithoutNullParams)
{
    EXPECT_EQ(dump_compact(jsonrpc_notification("notifications/initialized", std::nullopt)),
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(dump_compact(jsonrpc_request(2, "tools/list", std::nullopt)),
              R"({"id":2,"jsonrpc":"2.0","method":"tools/list"})");
    EXPECT_EQ(dump_compact(jsonrpc_request(3, "tools/list", Json{{"cursor", "a"}})),
              R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"a"}})");
}

TEST(JsonRpc, ChecksReplies)
{
    struct Row {
        const char* name;
        const char* reply;
        const char* expected;  // the result as JSON, or "!" and the error text
    };
    // Each reply is checked against id 1, which must be a JSON integer: "1", 1.0 and -1 are
    // refused like a foreign id. An error member wins over result even when it is null. The code
    // is appended only if it is an integer, so 1.5 leaves plain "Busy", while code 3 without a
    // message gives the default text and "(3)".
    const Row rows[] = {
        {"result", R"({"id":1,"result":{"a":1}})", R"({"a":1})"},
        {"null result", R"({"id":1,"result":null})", "null"},
        {"other id", R"({"id":2,"result":{}})", "!MCP прислал ответ с чужим id"},
        {"string id", R"({"id":"1","result":{}})", "!MCP прислал ответ с чужим id"},
        {"real id", R"({"id":1.0,"result":{}})", "!MCP прислал ответ с чужим id"},
        {"negative id", R"({"id":-1,"result":{}})", "!MCP прислал ответ с чужим id"},
        {"not an object", "[1]", "!MCP прислал ответ с чужим id"},
        {"null error", R"({"id":1,"error":null,"result":{}})", "!ошибка JSON-RPC"},
        {"error with code", R"({"id":1,"error":{"code":-7,"message":"Busy"}})", "!Busy (-7)"},
        {"real code", R"({"id":1,"error":{"code":1.5,"message":"Busy"}})", "!Busy"},
        {"string code", R"({"id":1,"error":{"code":"x","message":"Busy"}})", "!Busy"},
        {"no message", R"({"id":1,"error":{"code":3}})", "!ошибка JSON-RPC (3)"},
        {"server request", R"({"id":1,"method":"ping"})", "!в ответе MCP нет result"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto reply = check_jsonrpc_response(*parse_json(row.reply), 1);
        if (row.expected[0] == '!') {
            ASSERT_FALSE(reply);
            // Adding 1 to the pointer skips the "!" marker and leaves the bare error text.
            EXPECT_EQ(reply.error().message, row.expected + 1);
        } else {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(dump_compact(*reply), row.expected);
        }
    }
}

TEST(JsonRpc, ExcerptsAndSeconds)
{
    std::string letters;
    for (int i = 0; i < 5000; ++i)
        letters += "ж";
    // The letter takes two bytes in UTF-8, so the input holds 10000 bytes of letters and the 8000
    // expected bytes have room for 4000 of them.
    EXPECT_EQ(body_excerpt("  " + letters + "\n").size(), 8000u);
    EXPECT_EQ(body_excerpt(" \n\t\r\n"), "пустой ответ");
    EXPECT_EQ(seconds_text(milliseconds(60000)), "60");
    EXPECT_EQ(seconds_text(milliseconds(1500)), "1.5");
    EXPECT_EQ(seconds_text(milliseconds(250)), "0.25");
    EXPECT_EQ(seconds_text(milliseconds(1)), "0.001");
    EXPECT_EQ(parse_response_with_id(R"({"id":4,"result":1})", 4)->at("result"), 1);
    EXPECT_FALSE(parse_response_with_id(R"({"id":"4","result":1})", 4));
    // The text goes in unparsed, so broken JSON has to come back as an empty result, just like a
    // reply with a foreign id.
    EXPECT_FALSE(parse_response_with_id("{", 4));
}

class PendingRequestsTest : public ::testing::Test {
protected:
    // Declared before the table, so the context is still alive when the table and the slots
    // registered with its executor are destroyed.
    asio::io_context io;
    PendingRequests table;

    Result<Json> wait(std::uint64_t id, std::shared_ptr<ReplySlot> slot, milliseconds limit)
    {
        // Runs the wait to its end on the fixture's context, so timers set on that context before
        // the call fire while it is in progress.
        return test::run_task(io, wait_response(limit, table, id, std::move(slot)));
    }
};

TEST_F(PendingRequestsTest, RepliesReachTheirOwnRequestsInAnyOrder)
{
    auto [first, first_slot] = table.register_request(io.get_executor());
    auto [second, second_slot] = table.register_request(io.get_executor());
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    // Replies that came before anybody waited stay in their slots.
    table.deliver(*parse_json(R"({"id":2,"result":"two"})"));
    table.deliver(*parse_json(R"({"id":1,"result":"one"})"));
    // Id 9 was never handed out; this reply must disturb neither of the two slots.
    table.deliver(*parse_json(R"({"id":9,"result":"nobody"})"));
    EXPECT_EQ(*wait(second, second_slot, milliseconds(10)), "two");
    EXPECT_EQ(*wait(first, first_slot, milliseconds(10)), "one");
    EXPECT_EQ(table.waiting(), 0u);
}

TEST(JsonRpc, AnswersRequestsOfTheServer)
{
    struct Case {
        const char* name;
        const char* message;
        const char* answer;  // "" when none is due
    };
    // An answer is due only when the message has both a method and a non-null id. The id is echoed
    // with its own type, so "e" stays a string and 0 counts as a real id.
    const Case cases[] = {
        {"ping", R"({"id":7,"jsonrpc":"2.0","method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {"elicitation with a string id", R"({"id":"e","jsonrpc":"2.0","method":"elicitation/create","params":{}})",
         R"({"error":{"code":-32601,"message":"Method not found"},"id":"e","jsonrpc":"2.0"})"},
        {"roots", R"({"id":0,"jsonrpc":"2.0","method":"roots/list"})",
         R"({"error":{"code":-32601,"message":"Method not found"},"id":0,"jsonrpc":"2.0"})"},
        {"a notification", R"({"jsonrpc":"2.0","method":"notifications/message"})", ""},
        {"a null id", R"({"id":null,"jsonrpc":"2.0","method":"ping"})", ""},
        {"a reply", R"({"id":1,"jsonrpc":"2.0","result":{}})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = answer_server_request(*parse_json(c.message));
        EXPECT_EQ(answer ? answer->dump() : "", c.answer);
    }
    // The id matches, but the method makes it a request from the server, so it must not be taken
    // for the reply to request 4.
    EXPECT_FALSE(parse_response_with_id(R"({"id":4,"method":"sampling/createMessage"})", 4));
}

// Both sides number their own requests, so the server may use an id that is also pending here. If
// deliver took its request for the reply, the slot would be used up before the real result came.
TEST_F(PendingRequestsTest, RequestWithTheSameIdIsNoReply)
{
    auto [id, slot] = table.register_request(io.get_executor());
    table.deliver(*parse_json(R"({"id":1,"jsonrpc":"2.0","method":"elicitation/create","params":{}})"));
    table.deliver(*parse_json(R"({"id":1,"jsonrpc":"2.0","result":"mine"})"));
    auto reply = wait(id, slot, milliseconds(10));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, "mine");
}

TEST_F(PendingRequestsTest, IdsOfOtherShapesMatchNothingAndTimeOut)
{
    auto [id, slot] = table.register_request(io.get_executor());
    for (const char* reply : {R"({"id":"1","result":1})", R"({"id":1.0,"result":1})", R"({"id":-1,"result":1})"})
        table.deliver(*parse_json(reply));
    auto reply = wait(id, slot, milliseconds(20));
    ASSERT_FALSE(reply);
    // The limit of 20 ms is printed in seconds, hence 0.02. A timeout also removes the entry,
    // which the zero count below confirms.
    EXPECT_EQ(reply.error().message, "MCP-сервер не ответил за 0.02 с");
    EXPECT_EQ(table.waiting(), 0u);
    // A late reply finds nobody and is dropped.
    table.deliver(*parse_json(R"({"id":1,"result":1})"));
    EXPECT_EQ(table.waiting(), 0u);
}

TEST_F(PendingRequestsTest, ClearWakesWaitersWithDisconnect)
{
    auto [id, slot] = table.register_request(io.get_executor());
    asio::steady_timer soon(io, milliseconds(1));
    // The first clear returns true and closes the table; the second, at the end, returns false.
    // With a limit of 60000 ms on the wait, it is this timer that ends it.
    soon.async_wait([this](auto) { EXPECT_TRUE(table.clear()); });
    auto reply = wait(id, slot, milliseconds(60000));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "MCP-сервер отключился");
    EXPECT_FALSE(table.open());
    EXPECT_FALSE(table.clear());
}

TEST_F(PendingRequestsTest, CancelledWaitForgetsItsId)
{
    using namespace asio::experimental::awaitable_operators;
    auto [id, slot] = table.register_request(io.get_executor());
    // The lambda is kept in a variable because the coroutine reaches its captures through the
    // lambda object, which must outlive the run.
    auto race = [&, &request_id = id, &request_slot = slot]() -> asio::awaitable<bool> {
        asio::steady_timer stop(co_await asio::this_coro::executor, milliseconds(1));
        auto outcome = co_await (wait_response(milliseconds(60000), table, request_id, request_slot) ||
                                 stop.async_wait(asio::use_awaitable));
        // Index 1 means the timer won; the operator then cancels the losing wait, which must still
        // take its id out of the table.
        co_return outcome.index() == 1;
    };
    EXPECT_TRUE(test::run_task(io, race()));
    EXPECT_EQ(table.waiting(), 0u);
}

}  // namespace
}  // namespace kavra::mcp
