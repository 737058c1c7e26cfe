// Model servers whose tool-call ids are not unique in a chat: some number the calls of every
// answer afresh ("call_0" each turn), some send none. Real runs: agent_start through the real
// dispatcher, the production model call streaming from a scripted server in either wire
// format, the real loop, questions and answers. Each call must keep its own step, its own
// question and its own answer, and the history sent back must pair each result with its call.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/runtime/model_call_seam.hpp"
#include "core/json.hpp"
#include "host/app.hpp"
#include "llm/provider_http.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::agent {
namespace {

using llm::ApiFormat;
using test::ScriptedReply;

// One step of a scripted answer, in a wire format.
std::string sse_event(const Json& data, ApiFormat format)
{
    // This format names no event: the data line is the whole message, and the blank line ends it.
    if (format == ApiFormat::openai)
        return "data: " + data.dump() + "\n\n";
    // Here the stream also names each event, and the name repeats the "type" field of the data.
    return "event: " + data.value("type", std::string()) + "\ndata: " + data.dump() + "\n\n";
}

// An answer that writes `path` through a call with the server's id `id`.
ScriptedReply write_call(ApiFormat format, const std::string& id, const std::string& path)
{
    // Dumped to a string first, because both formats carry a call's arguments as JSON text inside
    // the JSON message.
    const std::string arguments = Json{{"file_path", path}, {"content", "x\n"}}.dump();
    if (format == ApiFormat::openai) {
        Json call{{"index", 0}, {"type", "function"}, {"function", {{"name", "Write"}, {"arguments", arguments}}}};
        // An empty id is sent as "" and the field is not left out.
        call["id"] = id;
        // The call and the finish reason come in separate chunks, and [DONE], which is no JSON,
        // closes the stream.
        return ScriptedReply::sse(
            {sse_event(Json{{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", {call}}}}}}}},
                       format),
             sse_event(Json{{"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "tool_calls"}}}}},
                       format),
             "data: [DONE]\n\n"});
    }
    // The id arrives when the block starts, with an empty input. The arguments follow as one
    // partial_json piece, and the stop reason comes after the block is closed.
    return ScriptedReply::sse({
        sse_event(Json{{"type", "message_start"},
                       {"message", {{"id", "msg"}, {"role", "assistant"}, {"content", Json::array()},
                                    {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}},
                  format),
        sse_event(Json{{"type", "content_block_start"},
                       {"index", 0},
                       {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", "Write"}, {"input", Json::object()}}}},
                  format),
        sse_event(Json{{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "input_json_delta"}, {"partial_json", arguments}}}},
                  format),
        sse_event(Json{{"type", "content_block_stop"}, {"index", 0}}, format),
        sse_event(Json{{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 2}}}},
                  format),
        sse_event(Json{{"type", "message_stop"}}, format),
    });
}

// An answer of plain text in the same framing as write_call. Its stop reason is "stop" or
// "end_turn" rather than a tool call, so a run that receives it has nothing more to execute and
// can end.
ScriptedReply text_answer(ApiFormat format, const std::string& text)
{
    if (format == ApiFormat::openai)
        return ScriptedReply::sse(
            {sse_event(Json{{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", text}}}}}}}, format),
             sse_event(Json{{"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}}}}, format),
             "data: [DONE]\n\n"});
    return ScriptedReply::sse({
        sse_event(Json{{"type", "message_start"},
                       {"message", {{"id", "msg"}, {"role", "assistant"}, {"content", Json::array()},
                                    {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}},
                  format),
        sse_event(Json{{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}},
                  format),
        sse_event(Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}},
                  format),
        sse_event(Json{{"type", "content_block_stop"}, {"index", 0}}, format),
        sse_event(Json{{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 2}}}},
                  format),
        sse_event(Json{{"type", "message_stop"}}, format),
    });
}

// The text of a result's content, which may be a string or a list of parts. Text parts are joined
// without a separator, other parts are skipped, and any other kind of value gives an empty string.
std::string text_of(const Json& content)
{
    if (content.is_string())
        return content.get<std::string>();
    std::string out;
    if (content.is_array())
        for (const Json& part : content)
            if (part.is_object() && part.contains("text") && part["text"].is_string())
                out += part["text"].get<std::string>();
    return out;
}

// What a request body pairs: the file each result's call writes, with the result's text. Also
// fails the test when two calls of the request share an id or one has none.
std::vector<std::pair<std::string, std::string>> paired_results(const Json& body, ApiFormat format)
{
    // Filled while the messages are read in order, so a result finds just the calls that stand
    // before it in the request.
    std::map<std::string, std::string> path_of_call;  // id → file_path
    std::vector<std::pair<std::string, std::string>> out;
    const Json messages = body.value("messages", Json::array());
    for (const Json& message : messages) {
        const std::string role = message.value("role", std::string());
        // In this format calls hang on the assistant message, and each result is a message of its
        // own with the role "tool".
        if (format == ApiFormat::openai) {
            if (role == "assistant" && message.contains("tool_calls")) {
                for (const Json& call : message["tool_calls"]) {
                    const std::string id = call.value("id", std::string());
                    EXPECT_FALSE(id.empty()) << "a call without an id: " << message.dump();
                    // Arguments that do not parse give an empty path, so the id is still recorded
                    // and still checked for duplicates.
                    auto arguments = parse_json(call["function"].value("arguments", std::string()));
                    // emplace does not overwrite: with a repeated id it returns false, which fails
                    // the test, and the map keeps the first call's path.
                    EXPECT_TRUE(path_of_call
                                    .emplace(id, arguments ? arguments->value("file_path", std::string()) : std::string())
                                    .second)
                        << "two calls with id " << id;
                }
            } else if (role == "tool") {
                const std::string id = message.value("tool_call_id", std::string());
                // A result without a known call is kept as "?" plus its id, so the pair count
                // stays right and the failed comparison of the path shows which id was lost.
                out.emplace_back(path_of_call.contains(id) ? path_of_call[id] : "?" + id, text_of(message["content"]));
            }
            continue;
        }
        // A message whose content is a plain string holds no blocks, and so neither calls nor
        // results.
        if (!message.contains("content") || !message["content"].is_array())
            continue;
        for (const Json& block : message["content"]) {
            const std::string type = block.value("type", std::string());
            if (type == "tool_use") {
                const std::string id = block.value("id", std::string());
                EXPECT_FALSE(id.empty()) << "a call without an id: " << message.dump();
                EXPECT_TRUE(path_of_call.emplace(id, block["input"].value("file_path", std::string())).second)
                    << "two calls with id " << id;
            } else if (type == "tool_result") {
                // Results are blocks within a message here, so one message may hold several; each
                // is looked up by its tool_use_id.
                const std::string id = block.value("tool_use_id", std::string());
                out.emplace_back(path_of_call.contains(id) ? path_of_call[id] : "?" + id, text_of(block["content"]));
            }
        }
    }
    return out;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// One kind of server: a wire format and the id it gives to every call. An empty id stands for a
// server that sends none.
struct ServerIds {
    const char* name;
    ApiFormat format;
    std::string id;  // what the server calls every call
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const ServerIds& row, std::ostream* out)
{
    *out << row.name;
}

// Runs the agent through the dispatcher with the production model call, pointed at a scripted
// server on this machine. The parameter picks the wire format of the provider and the id used in
// the replies.
class CallIdsRunTest : public test::AgentDispatchTest, public ::testing::WithParamInterface<ServerIds> {
protected:
    CallIdsRunTest()
        : AgentDispatchTest("Создай файлы")
    {
        // Adds the HTTP client just when the app does not hold one yet. This comes before the
        // model call is made from the same app.
        if (!harness.app().try_state<llm::ProviderHttp>()) {
            auto http = llm::ProviderHttp::create("Kavra-Test/1 (Linux)", harness.app().timing());
            // The ASSERT macros return from the function and cannot be used in a constructor, so a
            // failed EXPECT is followed by an if that keeps the empty value from being read.
            EXPECT_TRUE(http);
            if (http)
                harness.app().manage(std::move(*http));
        }
        // Takes the loop's usual test seams and replaces the model with the production call, so
        // answers really come over HTTP.
        install(loop_seams(), [this](AgentServices& services) { services.model = make_model_call(harness.app()); });
        auto url = Url::parse(server.base() + "/v1");
        EXPECT_TRUE(url);
        // Registers the provider as "s", the name the tests pass to start, with the scripted
        // server as its base address.
        if (url)
            fakes.providers->add("s", llm::ProviderTarget{.base_url = *url, .format = GetParam().format});
    }

    // The request of the n-th question, counted from 0, or a null Json when there is none. Callers
    // wait for the "ask" event first, since value() on a null Json throws.
    Json ask_request(std::size_t n)
    {
        const std::vector<std::string> asks = texts("ask");
        if (n >= asks.size())
            return Json();
        auto event = parse_json(asks[n]);
        return event ? (*event)["request"] : Json();
    }

    // Answers a question through the agent_reply command. The note is what later tells the results
    // apart: each denial carries a different word, which must turn up in the result of its own
    // call.
    test::Outcome reply(const std::string& id, const std::string& decision, const std::string& note)
    {
        return harness.invoke("agent_reply",
                              {{"chatId", "c1"}, {"id", id}, {"reply", {{"decision", decision}, {"note", note}}}});
    }

    // The ids of the questions still waiting, read from the state that agent_runs reports and not
    // from the events, which also hold the answered ones. A failed command gives an empty list.
    std::vector<std::string> open_asks()
    {
        std::vector<std::string> out;
        auto runs = harness.invoke("agent_runs");
        if (runs.result)
            for (const Json& run : *runs.result)
                for (const Json& ask : run["state"]["asks"])
                    out.push_back(ask.value("id", std::string()));
        return out;
    }

    // Replies are queued with push before a run starts, and requests() gives back what the run
    // sent.
    test::ScriptedHttpServer server;
};

// Two answers in a row call Write under the same server id. The test follows both calls through
// the questions, the stored steps, the shown steps and the last request, and at each place they
// must stay apart.
TEST_P(CallIdsRunTest, EachCallKeepsItsOwnStepQuestionAnswerAndResult)
{
    const ServerIds& row = GetParam();
    // The replies are used in this order, one for each model call: write a.txt, write b.txt, then
    // a closing text that ends the run.
    server.push(write_call(row.format, row.id, "a.txt"));
    server.push(write_call(row.format, row.id, "b.txt"));
    server.push(text_answer(row.format, "Готово"));
    ASSERT_TRUE(start("s", Json{{"mode", "default"}}).ok());

    ASSERT_TRUE(wait_for("ask"));
    // The question carries the id its call is kept under; the stored steps are compared with it
    // further down.
    const std::string first = ask_request(0).value("id", std::string());
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(reply(first, "deny", "первый").ok());

    // Waits for two questions in all, because the first one is already among the events and
    // ask_request(1) reads the second.
    ASSERT_TRUE(wait_for("ask", 2));
    const Json second_request = ask_request(1);
    const std::string second = second_request.value("id", std::string());
    // Shows that the new question is about the second call and not the first one asked again.
    EXPECT_EQ(second_request["input"].value("file_path", std::string()), "b.txt");
    EXPECT_NE(second, first);
    EXPECT_FALSE(second.empty());

    // A late answer on the first card (answered already) must not settle the second one.
    auto late = reply(first, "allow", "");
    // If answers were matched by the server's id, this "allow" would reach the open question and
    // b.txt would be written. It must be refused, and the second question must still be open.
    EXPECT_FALSE(late.ok());
    EXPECT_EQ(late.error.value_or(""), "на этот запрос уже ответили");
    EXPECT_EQ(open_asks(), std::vector<std::string>{second});

    ASSERT_TRUE(reply(second, "deny", "второй").ok());
    ASSERT_TRUE(wait_for("end"));
    // Both calls were denied in the end, so the file may exist only if the late "allow" got
    // through.
    EXPECT_FALSE(std::filesystem::exists(project.path() / "b.txt"));

    // The stored steps: two calls under two ids, each answered by its own result.
    std::vector<std::string> use_ids;
    // Keyed by the id of the call, so two results under one id would overwrite each other and a
    // note would be missing below.
    std::map<std::string, std::string> result_of;
    for (const Json& block : answer().blocks) {
        if (block.value("type", std::string()) == "tool_use")
            use_ids.push_back(block.value("id", std::string()));
        else if (block.value("type", std::string()) == "tool_result")
            result_of[block.value("tool_use_id", std::string())] = text_of(block["content"]);
    }
    // Fixes the number and the order of the calls as well as their ids, and is fatal because the
    // checks below look results up by these ids.
    ASSERT_EQ(use_ids, (std::vector<std::string>{first, second}));
    // Looks for the note as a part, which leaves room for other words around it in the result. The
    // check for the other note catches two answers landing in one result.
    EXPECT_TRUE(contains(result_of[first], "первый")) << result_of[first];
    EXPECT_FALSE(contains(result_of[first], "второй")) << result_of[first];
    EXPECT_TRUE(contains(result_of[second], "второй")) << result_of[second];

    // The steps the front end was shown carry the same ids.
    std::vector<std::string> shown;
    for (const std::string& text : texts("block")) {
        auto event = parse_json(text);
        if (event && (*event)["block"].value("type", std::string()) == "tool_use")
            shown.push_back((*event)["block"].value("id", std::string()));
    }
    EXPECT_EQ(shown, use_ids);

    // The last request sends both calls back, each with its own result.
    const auto requests = server.requests();
    // One request for each queued reply. The third is the first to hold both calls with their
    // results, so that is the one to examine.
    ASSERT_EQ(requests.size(), 3u);
    auto body = parse_json(requests[2].body);
    ASSERT_TRUE(body);
    // Pairs are looked up by file name, since the ids are the thing under test: a result tied to
    // the wrong call would show the other file.
    const auto pairs = paired_results(*body, row.format);
    ASSERT_EQ(pairs.size(), 2u) << body->dump();
    EXPECT_EQ(pairs[0].first, "a.txt");
    EXPECT_TRUE(contains(pairs[0].second, "первый")) << pairs[0].second;
    EXPECT_EQ(pairs[1].first, "b.txt");
    EXPECT_TRUE(contains(pairs[1].second, "второй")) << pairs[1].second;
}

// A chat whose earlier answer already holds the server's "call_0": the new run's call takes an
// id of its own, and the old call and the new one each get their own result on the wire.
TEST_P(CallIdsRunTest, IdsStayUniqueAcrossRunsOfTheChat)
{
    const ServerIds& row = GetParam();
    // Extends the fixture's chat with a finished answer and a new user message, so that the run
    // starts with a call already in its history.
    chats::LocalChat held = chat();
    chats::LocalMessage earlier;
    earlier.id = "a0";
    earlier.role = "assistant";
    earlier.status = "done";
    // The old call and its result are stored under the server's own id. In the rows with an empty
    // id both hold "", yet the request must still send them with an id that is not empty and joins
    // the two.
    earlier.blocks = {
        Json{{"type", "tool_use"}, {"id", row.id}, {"name", "Write"}, {"input", {{"file_path", "old.txt"}, {"content", "x"}}}},
        Json{{"type", "tool_result"}, {"tool_use_id", row.id}, {"content", "старый результат"}},
        Json{{"type", "text"}, {"text", "Записал"}},
    };
    chats::LocalMessage again;
    again.id = "u2";
    again.role = "user";
    again.status = "done";
    again.content = "Ещё раз";
    held.messages.push_back(std::move(earlier));
    held.messages.push_back(std::move(again));
    // Has to be saved before start, which is given no messages and so must find them in the stored
    // chat.
    ASSERT_TRUE(store().save_chat(held, std::nullopt));

    server.push(write_call(row.format, row.id, "new.txt"));
    server.push(text_answer(row.format, "Готово"));
    ASSERT_TRUE(start("s", Json{{"mode", "default"}}).ok());
    ASSERT_TRUE(wait_for("ask"));
    const std::string id = ask_request(0).value("id", std::string());
    EXPECT_FALSE(id.empty());
    // For "call_0" this proves that the new call did not take the id of the stored one; for an
    // empty id it says the same as the check above.
    EXPECT_NE(id, row.id);
    ASSERT_TRUE(reply(id, "deny", "новый").ok());
    ASSERT_TRUE(wait_for("end"));

    const auto requests = server.requests();
    // One request to get the call and one to return its result. The second holds the old pair as
    // well as the new one.
    ASSERT_EQ(requests.size(), 2u);
    auto body = parse_json(requests[1].body);
    ASSERT_TRUE(body);
    const auto pairs = paired_results(*body, row.format);
    ASSERT_EQ(pairs.size(), 2u) << body->dump();
    EXPECT_EQ(pairs[0].first, "old.txt");
    // The old result was stored before the run and must come back word for word, so it is compared
    // whole; the new one is searched for the note.
    EXPECT_EQ(pairs[0].second, "старый результат");
    EXPECT_EQ(pairs[1].first, "new.txt");
    EXPECT_TRUE(contains(pairs[1].second, "новый")) << pairs[1].second;
}

// Both formats with a repeated and with an empty id: four rows for two tests, eight runs. The
// names end up in the test names, where GoogleTest allows letters, digits and underscores and
// wants each one unique.
INSTANTIATE_TEST_SUITE_P(ServerIds, CallIdsRunTest,
                         ::testing::Values(ServerIds{"anthropic_reused", ApiFormat::anthropic, "call_0"},
                                           ServerIds{"anthropic_empty", ApiFormat::anthropic, ""},
                                           ServerIds{"openai_reused", ApiFormat::openai, "call_0"},
                                           ServerIds{"openai_empty", ApiFormat::openai, ""}),
                         [](const ::testing::TestParamInfo<ServerIds>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavra::agent
