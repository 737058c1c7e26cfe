#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.hpp"
#include "llm/llm_runs.hpp"
#include "support/app_harness.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::llm {
namespace {

using test::AppHarness;
using test::ScriptedHttpServer;
using test::ScriptedReply;

const std::string openai_stream =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Привет\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
    "data: [DONE]\n\n";

const std::string first_piece = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Привет\"}}]}\n\n";

AppHarness::Options short_timing()
{
    AppHarness::Options options;
    options.timing.model_wait = std::chrono::seconds(5);
    options.timing.model_retry_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                        std::chrono::milliseconds(1)};
    return options;
}

class ChatCommandTest : public testing::Test {
protected:
    ChatCommandTest()
        : harness_(short_timing())
    {
    }

    void add_provider(const std::string& base, const std::string& key = "sk-test-key-1234")
    {
        Json provider = {{"id", "p1"}, {"name", "Local"}, {"format", "openai"}, {"baseUrl", base}};
        auto saved = harness_.invoke("provider_save", Json{{"provider", provider}, {"apiKey", key}});
        ASSERT_TRUE(saved.ok()) << saved.error.value_or("");
    }

    test::Outcome chat(const std::string& request_id, const std::string& channel, std::string provider = "p1",
                       std::string model = "m")
    {
        return harness_.invoke("llm_chat", Json{{"requestId", request_id},
                                                {"providerId", std::move(provider)},
                                                {"model", std::move(model)},
                                                {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                                                {"options", nullptr},
                                                {"onEvent", AppHarness::channel(channel)}});
    }

    LlmRuns& runs() { return harness_.app().state<LlmRuns>(); }
    bool settle() { return harness_.pump_until([&] { return runs().size() == 0; }); }
    std::vector<std::string> texts(const std::string& channel) { return harness_.channel_texts(channel); }

    AppHarness harness_;
};

TEST_F(ChatCommandTest, BlankModelIsRefusedAndNothingIsSent)
{
    auto answer = chat("r1", "c1", "p1", "  ");
    EXPECT_EQ(answer.error, "не выбрана модель");
    EXPECT_TRUE(settle());
    EXPECT_TRUE(texts("c1").empty());
}

TEST_F(ChatCommandTest, UnknownProviderGivesOneErrorAndNoDone)
{
    auto answer = chat("r1", "c1", "nobody");
    ASSERT_TRUE(answer.ok()) << answer.error.value_or("");
    EXPECT_TRUE(answer.result->is_null());
    harness_.channel_messages("c1", 1);
    EXPECT_TRUE(settle());
    EXPECT_EQ(texts("c1"),
              std::vector<std::string>{R"({"type":"error","message":"провайдер не найден — возможно, его удалили"})"});
}

TEST_F(ChatCommandTest, AnswerEndsWithItsOwnDone)
{
    ScriptedHttpServer server;
    server.push(ScriptedReply::sse({openai_stream}));
    add_provider(server.base() + "/v1");
    ASSERT_TRUE(chat("r1", "c1").ok());
    harness_.channel_messages("c1", 2);
    EXPECT_TRUE(settle());
    EXPECT_EQ(texts("c1"), (std::vector<std::string>{R"({"type":"delta","text":"Привет"})",
                                                     R"({"type":"done","stopReason":"stop"})"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test-key-1234");
    EXPECT_EQ(Json::parse(requests[0].body)["model"], "m");
}

TEST_F(ChatCommandTest, CancelStopsTheStreamWithDoneCancelled)
{
    ScriptedHttpServer server;
    auto reply = ScriptedReply::sse({first_piece});
    reply.after = ScriptedReply::After::hang;
    server.push(reply);
    add_provider(server.base() + "/v1");
    ASSERT_TRUE(chat("r1", "c1").ok());
    harness_.channel_messages("c1", 1);
    auto cancelled = harness_.invoke("llm_cancel", Json{{"requestId", "r1"}});
    ASSERT_TRUE(cancelled.ok());
    EXPECT_TRUE(cancelled.result->is_null());
    harness_.channel_messages("c1", 2);
    EXPECT_TRUE(settle());
    EXPECT_EQ(texts("c1"), (std::vector<std::string>{R"({"type":"delta","text":"Привет"})",
                                                     R"({"type":"done","stopReason":"cancelled"})"}));
    EXPECT_TRUE(server.wait_client_close());
}

TEST_F(ChatCommandTest, SecondRequestOfTheSameIdReplacesTheFirst)
{
    ScriptedHttpServer server;
    auto reply = ScriptedReply::sse({first_piece});
    reply.after = ScriptedReply::After::hang;
    server.push(reply);
    add_provider(server.base() + "/v1");
    ASSERT_TRUE(chat("same", "first").ok());
    harness_.channel_messages("first", 1);
    ASSERT_TRUE(chat("same", "second").ok());
    harness_.channel_messages("first", 2);
    EXPECT_EQ(texts("first").back(), R"({"type":"done","stopReason":"cancelled"})");
    harness_.channel_messages("second", 1);
    ASSERT_TRUE(harness_.invoke("llm_cancel", Json{{"requestId", "same"}}).ok());
    harness_.channel_messages("second", 2);
    EXPECT_TRUE(settle());
    EXPECT_EQ(texts("second").back(), R"({"type":"done","stopReason":"cancelled"})");
    EXPECT_EQ(texts("first").size(), 2u);
}

TEST_F(ChatCommandTest, CancelOfAnUnknownOrFinishedRequestDoesNothing)
{
    auto unknown = harness_.invoke("llm_cancel", Json{{"requestId", "none"}});
    ASSERT_TRUE(unknown.ok());
    EXPECT_TRUE(unknown.result->is_null());
    ASSERT_TRUE(chat("r1", "c1", "nobody").ok());
    harness_.channel_messages("c1", 1);
    EXPECT_TRUE(settle());
    EXPECT_TRUE(harness_.invoke("llm_cancel", Json{{"requestId", "r1"}}).ok());
    EXPECT_EQ(texts("c1").size(), 1u);
}

TEST_F(ChatCommandTest, ManyStartsAndCancelsLeaveNoEntry)
{
    for (int i = 0; i < 1000; ++i) {
        const std::string id = "r" + std::to_string(i % 7);
        ASSERT_TRUE(chat(id, "c" + std::to_string(i), "nobody").ok());
        ASSERT_TRUE(harness_.invoke("llm_cancel", Json{{"requestId", id}}).ok());
    }
    EXPECT_TRUE(settle());
    EXPECT_EQ(runs().size(), 0u);
}

// provider_models through the dispatcher; each answer comes on the reply channel.
class ProviderModelsTest : public ChatCommandTest {
protected:
    Json ask(Json args)
    {
        const std::string channel = "reply" + std::to_string(++calls_);
        args["reply"] = AppHarness::channel(channel);
        auto answer = harness_.invoke("provider_models", std::move(args));
        EXPECT_TRUE(answer.ok()) << answer.error.value_or("");
        auto messages = harness_.channel_messages(channel, 1);
        return messages.empty() ? Json() : messages[0];
    }
    int calls_ = 0;
};

TEST_F(ProviderModelsTest, StoredLocalProviderWithoutKey)
{
    ScriptedHttpServer server;
    server.push(ScriptedReply::json(200, R"({"data":[{"id":"gpt-4o"},{"id":"text-embedding-3-small"},{"id":"gpt-4o"}]})"));
    Json provider = {{"id", "p1"}, {"name", "Local"}, {"format", "openai"}, {"baseUrl", server.base() + "/v1"}};
    ASSERT_TRUE(harness_.invoke("provider_save", Json{{"provider", provider}}).ok());
    Json answer = ask(Json{{"id", "p1"}});
    EXPECT_EQ(answer.dump(), Json::parse(R"({"ok":true,"value":[{"id":"gpt-4o","name":null,"vision":false,"reasoning":false}]})").dump())
        << answer.dump();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/models");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
}

TEST_F(ProviderModelsTest, StoredKeyGoesOnlyToTheStoredAddress)
{
    ScriptedHttpServer server;
    server.push(ScriptedReply::json(401, R"({"error":{"message":"no key"}})"));
    add_provider(server.base() + "/v1", "sk-stored-key-99");
    Json other = ask(Json{{"id", "p1"}, {"baseUrl", server.base() + "/v2"}});
    EXPECT_EQ(other["error"], "нужен ключ API (401): no key") << other.dump();
    ask(Json{{"id", "p1"}, {"baseUrl", server.base() + "/v1/"}});
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
    EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-stored-key-99");
}

TEST_F(ProviderModelsTest, AnswersAndFailures)
{
    struct Row {
        std::string name;
        Json args;  // baseUrl filled in
        ScriptedReply reply;
        std::string expected;  // the whole reply message
        std::string target;
    };
    std::vector<Row> rows = {
        {"no format", Json::object(), ScriptedReply::json(200, "[]"), R"({"error":"укажите формат API","ok":false})", ""},
        {"anthropic keeps the query", Json{{"format", "anthropic"}, {"baseUrl", "/v1?a=b"}},
         ScriptedReply::json(200, R"({"models":[{"name":"models/gemini-x","displayName":"Gemini X"}]})"),
         R"({"ok":true,"value":[{"id":"models/gemini-x","name":null,"reasoning":false,"vision":false}]})",
         "/v1/models?a=b&limit=1000"},
        {"capabilities and strings", Json{{"format", "openai"}, {"baseUrl", "/v1"}},
         ScriptedReply::json(200, R"({"data":[{"id":"a","name":"A","architecture":{"input_modalities":["text","image"]},"supported_parameters":["tools","reasoning"]},{"id":"b","capabilities":["vision","thinking"]},{"id":"c","capabilities":{"vision":true}}]})"),
         R"({"ok":true,"value":[{"id":"a","name":"A","reasoning":true,"vision":true},{"id":"b","name":null,"reasoning":true,"vision":true},{"id":"c","name":null,"reasoning":false,"vision":true}]})",
         "/v1/models"},
        {"404 page", Json{{"format", "openai"}, {"baseUrl", "/v1"}}, ScriptedReply::text(404, "<html>x</html>", "text/html"),
         R"x({"error":"список моделей не найден (404) — проверьте адрес API или впишите модели вручную","ok":false})x", "/v1/models"},
        {"500 with a message", Json{{"format", "openai"}, {"baseUrl", "/v1"}},
         ScriptedReply::json(500, R"({"error":{"message":"boom"}})"),
         R"({"error":"провайдер ответил ошибкой 500: boom","ok":false})", "/v1/models"},
        {"401 with a key", Json{{"format", "openai"}, {"baseUrl", "/v1"}, {"apiKey", "sk-given-key-77"}},
         ScriptedReply::text(401, "", ""), R"x({"error":"ключ не подошёл (401)","ok":false})x", "/v1/models"},
        {"not a list", Json{{"format", "openai"}, {"baseUrl", "/v1"}}, ScriptedReply::json(200, R"({"data":{}})"),
         R"({"error":"провайдер прислал не список моделей — проверьте адрес API","ok":false})", "/v1/models"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedHttpServer server;
        server.push(row.reply);
        Json args = row.args;
        if (args.contains("baseUrl"))
            args["baseUrl"] = server.base() + args["baseUrl"].get<std::string>();
        Json answer = ask(args);
        EXPECT_EQ(answer.dump(), Json::parse(row.expected).dump());
        auto requests = server.requests();
        if (row.target.empty()) {
            EXPECT_TRUE(requests.empty());
        } else {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].target, row.target);
        }
        EXPECT_EQ(answer.dump().find("sk-given-key-77"), std::string::npos);
    }
}

}  // namespace
}  // namespace kavra::llm
