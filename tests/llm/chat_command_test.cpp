/*
 * Runs chat requests, their cancelling and model listing through the dispatcher of a started
 * program, with a scripted HTTP server in place of the provider or the site. A test saves a
 * provider, starts a request with its own channel, waits for the expected messages, lets the run
 * end, and then compares the channel texts and what the server received. The fixtures build on
 * each other: the base one keeps the harness and the list of channels, one adds a signed-in
 * service account, and one adds a reply channel for model lists. Answers, channel messages and
 * events are recorded along the way for the key search at teardown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "core/credentials.hpp"
#include "llm/key_hygiene.hpp"
#include "llm/llm_runs.hpp"
#include "site/session.hpp"
#include "support/app_harness.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::llm {
namespace {

using test::AppHarness;
using test::ScriptedHttpServer;
using test::ScriptedReply;

// One whole answer in the OpenAI streaming form, where a blank line ends each event: a piece of
// text, the finish reason, then the end mark. A chat makes two channel messages of it, a delta and
// a done.
const std::string chat_openai_stream =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Привет\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
    "data: [DONE]\n\n";

// The start of an answer with no finish reason or end mark. Served with a connection left hanging,
// it keeps a run open until it is cancelled or replaced.
const std::string first_piece = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Привет\"}}]}\n\n";

// Retry waits of a millisecond keep tests with failing replies fast. The list still has three
// entries, so retrying itself stays switched on.
AppHarness::Options short_timing()
{
    AppHarness::Options options;
    options.timing.model_wait = std::chrono::seconds(5);
    options.timing.model_retry_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                        std::chrono::milliseconds(1)};
    return options;
}

// Points the site address of the program started next at a test server.
class SiteAddress {
public:
    explicit SiteAddress(const std::string& site)
    {
        // The old value is copied into a string before setenv, because the pointer from getenv may
        // not survive the change.
        if (const char* old = std::getenv("KAVRA_SITE"))
            old_ = old;
        ::setenv("KAVRA_SITE", site.c_str(), 1);
    }
    ~SiteAddress()
    {
        // A variable that was not set is removed again. Putting back an empty string instead would
        // leave it set.
        if (old_)
            ::setenv("KAVRA_SITE", old_->c_str(), 1);
        else
            ::unsetenv("KAVRA_SITE");
    }

private:
    std::optional<std::string> old_;
};

// llm_chat, llm_cancel and provider_models through the dispatcher. Every answer, channel
// message and application event of the test is searched for the test's keys at its end.
class ChatCommandTest : public KeyHygieneTest {
protected:
    // `later` leaves the harness unmade, so that a derived fixture can prepare the environment and
    // the options before the program starts.
    enum class Start { now, later };

    explicit ChatCommandTest(Start start = Start::now)
        : api_key_(key("chat"))
    {
        if (start == Start::now)
            harness_ = std::make_unique<AppHarness>(short_timing());
    }

    // The messages and events are recorded before the base class's TearDown, so they are among the
    // texts it searches. The harness is still alive here; it goes with the fixture's members.
    void TearDown() override
    {
        if (harness_) {
            // Channels are read by the names noted in `channels_`. A test that opens one without
            // chat or ask has to add its name, or its messages go unsearched.
            for (const auto& channel : channels_) {
                for (const auto& message : harness_->channel_messages(channel))
                    record(message.dump());
            }
            for (const auto& [name, payload] : harness_->events())
                record(name + " " + payload.dump());
        }
        KeyHygieneTest::TearDown();
    }

    AppHarness& harness() { return *harness_; }

    // Tests call commands through this wrapper and not through the harness directly, so that
    // results and errors both enter the search. An absent part is recorded as an empty string.
    test::Outcome invoke(const std::string& command, Json args)
    {
        auto outcome = harness().invoke(command, std::move(args));
        record(outcome.result ? outcome.result->dump() : std::string());
        record(outcome.error.value_or(""));
        return outcome;
    }

    void add_provider(const std::string& base, std::optional<std::string> api_key = std::nullopt,
                      const std::string& id = "p1", const std::string& format = "openai")
    {
        Json provider = {{"id", id}, {"name", "Local " + id}, {"format", format}, {"baseUrl", base}};
        // Without a key argument the fixture's own key is saved. A test for a provider that has no
        // key must therefore call provider_save itself.
        auto saved = invoke("provider_save", Json{{"provider", provider}, {"apiKey", api_key.value_or(api_key_)}});
        // A failed assertion leaves just this helper, and the calling test runs on.
        ASSERT_TRUE(saved.ok()) << saved.error.value_or("");
    }

    test::Outcome chat(const std::string& request_id, const std::string& channel, std::string provider = "p1",
                       std::string model = "m", Json options = nullptr)
    {
        // Noted before the call, so the channel is searched even when the request is refused.
        channels_.push_back(channel);
        return invoke("llm_chat", Json{{"requestId", request_id},
                                       {"providerId", std::move(provider)},
                                       {"model", std::move(model)},
                                       {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                                       {"options", std::move(options)},
                                       {"onEvent", AppHarness::channel(channel)}});
    }

    LlmRuns& runs() { return harness().app().state<LlmRuns>(); }
    // Waits until no run is registered. Tests call it before comparing channel texts, so a message
    // sent after the expected ones would be seen.
    bool settle() { return harness().pump_until([&] { return runs().size() == 0; }); }
    std::vector<std::string> texts(const std::string& channel) { return harness().channel_texts(channel); }

    std::unique_ptr<AppHarness> harness_;
    std::string api_key_;
    std::vector<std::string> channels_;
};

TEST_F(ChatCommandTest, BlankModelIsRefusedAndNothingIsSent)
{
    // A model name of blanks is refused in the answer to the call itself, and the channel stays
    // empty.
    auto answer = chat("r1", "c1", "p1", "  ");
    EXPECT_EQ(answer.error, "не выбрана модель");
    EXPECT_TRUE(settle());
    EXPECT_TRUE(texts("c1").empty());
}

TEST_F(ChatCommandTest, UnknownProviderGivesOneErrorAndNoDone)
{
    // Here the call succeeds with null, since the provider is looked up by the run. The failure
    // comes on the channel as a single error, with no done after it.
    auto answer = chat("r1", "c1", "nobody");
    ASSERT_TRUE(answer.ok()) << answer.error.value_or("");
    EXPECT_TRUE(answer.result->is_null());
    harness().channel_messages("c1", 1);
    EXPECT_TRUE(settle());
    EXPECT_EQ(texts("c1"),
              std::vector<std::string>{R"({"type":"error","message":"провайдер не найден — возможно, его удалили"})"});
}

TEST_F(ChatCommandTest, AnswerEndsWithItsOwnDone)
{
    ScriptedHttpServer server;
    server.push(ScriptedReply::sse({chat_openai_stream}));
    add_provider(server.base() + "/v1");
    ASSERT_TRUE(chat("r1", "c1").ok());
    harness().channel_messages("c1", 2);
    EXPECT_TRUE(settle());
    EXPECT_EQ(texts("c1"), (std::vector<std::string>{R"({"type":"delta","text":"Привет"})",
                                                     R"({"type":"done","stopReason":"stop"})"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The path is the saved base address, which ends in /v1, with /chat/completions added.
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + api_key_);
    EXPECT_EQ(Json::parse(requests[0].body)["model"], "m");
}

TEST_F(ChatCommandTest, CancelStopsTheStreamWithDoneCancelled)
{
    ScriptedHttpServer server;
    auto reply = ScriptedReply::sse({first_piece});
    // After the first piece the server keeps the connection open and sends nothing, so the stream
    // cannot end by itself.
    reply.after = ScriptedReply::After::hang;
    server.push(reply);
    add_provider(server.base() + "/v1");
    ASSERT_TRUE(chat("r1", "c1").ok());
    // The cancel must wait for the first delta. Sent earlier, it could end the run before any text
    // arrived, and the expected texts would not match.
    harness().channel_messages("c1", 1);
    auto cancelled = invoke("llm_cancel", Json{{"requestId", "r1"}});
    ASSERT_TRUE(cancelled.ok());
    EXPECT_TRUE(cancelled.result->is_null());
    harness().channel_messages("c1", 2);
    EXPECT_TRUE(settle());
    EXPECT_EQ(texts("c1"), (std::vector<std::string>{R"({"type":"delta","text":"Привет"})",
                                                     R"({"type":"done","stopReason":"cancelled"})"}));
    // Cancelling has to drop the HTTP connection as well, not merely stop the messages to the
    // channel.
    EXPECT_TRUE(server.wait_client_close());
}

TEST_F(ChatCommandTest, SecondRequestOfTheSameIdReplacesTheFirst)
{
    ScriptedHttpServer server;
    auto reply = ScriptedReply::sse({first_piece});
    reply.after = ScriptedReply::After::hang;
    // One reply is scripted though two requests will arrive; the test relies on the server using
    // it again.
    server.push(reply);
    add_provider(server.base() + "/v1");
    ASSERT_TRUE(chat("same", "first").ok());
    harness().channel_messages("first", 1);
    // The request id is the same but the channel is another, so it stays clear which run sent
    // what. Nobody cancels the first run: the second start must end it, and it still gets its own
    // done.
    ASSERT_TRUE(chat("same", "second").ok());
    harness().channel_messages("first", 2);
    EXPECT_EQ(texts("first").back(), R"({"type":"done","stopReason":"cancelled"})");
    harness().channel_messages("second", 1);
    // The id now belongs to the second run, so the cancel must reach that one.
    ASSERT_TRUE(invoke("llm_cancel", Json{{"requestId", "same"}}).ok());
    harness().channel_messages("second", 2);
    EXPECT_TRUE(settle());
    EXPECT_EQ(texts("second").back(), R"({"type":"done","stopReason":"cancelled"})");
    // Still the delta and one done. The cancel meant for the second run added nothing to the first
    // channel.
    EXPECT_EQ(texts("first").size(), 2u);
}

TEST_F(ChatCommandTest, CancelOfAnUnknownOrFinishedRequestDoesNothing)
{
    auto unknown = invoke("llm_cancel", Json{{"requestId", "none"}});
    ASSERT_TRUE(unknown.ok());
    EXPECT_TRUE(unknown.result->is_null());
    ASSERT_TRUE(chat("r1", "c1", "nobody").ok());
    harness().channel_messages("c1", 1);
    EXPECT_TRUE(settle());
    // The run has ended and its entry is gone, so the cancel finds nothing. It succeeds all the
    // same and adds no done after the error.
    EXPECT_TRUE(invoke("llm_cancel", Json{{"requestId", "r1"}}).ok());
    EXPECT_EQ(texts("c1").size(), 1u);
}

TEST_F(ChatCommandTest, ManyStartsAndCancelsLeaveNoEntry)
{
    for (int i = 0; i < 1000; ++i) {
        // Seven ids serve a thousand runs, so r0 is used by runs 0, 7, 14 and so on. A new run can
        // thus start while an older one of its id is still ending. The unknown provider keeps the
        // server out of it.
        const std::string id = "r" + std::to_string(i % 7);
        ASSERT_TRUE(chat(id, "c" + std::to_string(i), "nobody").ok());
        ASSERT_TRUE(invoke("llm_cancel", Json{{"requestId", id}}).ok());
    }
    EXPECT_TRUE(settle());
    EXPECT_EQ(runs().size(), 0u);
}

TEST_F(ChatCommandTest, MemorySectionLeadsTheSystemText)
{
    ScriptedHttpServer server;
    server.push(ScriptedReply::sse({chat_openai_stream}));
    add_provider(server.base() + "/v1");
    std::vector<bool> asked;  // the notes switch of each question
    std::mutex mutex;
    // Replaces the source of the memory text for this test. The callback may run on another
    // thread, hence the mutex around `asked`. It returns the same text for both values of the
    // switch, so the section is expected in front in both rows.
    runs().set_memory_context([&](bool include_notes) -> std::optional<std::string> {
        std::lock_guard held(mutex);
        asked.push_back(include_notes);
        return "## Память\nлюбит чай\n";
    });
    struct Row {
        const char* name;
        bool memory_setting;
    };
    const Row rows[] = {{"notes on", true}, {"notes off", false}};
    std::size_t index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(invoke("settings_set", Json{{"patch", Json{{"memory", row.memory_setting}}}}).ok());
        const std::string channel = std::string("c-") + row.name;
        ASSERT_TRUE(chat("r1", channel, "p1", "m", Json{{"system", "  Отвечай кратко "}}).ok());
        harness().channel_messages(channel, 2);
        EXPECT_TRUE(settle());
        // The server's list grows over both rows, so the row at `index` needs index + 1 requests
        // and reads the one at its own position.
        ASSERT_TRUE(server.wait_requests(index + 1));
        Json body = Json::parse(server.requests().at(index).body);
        // The memory text ends in one newline and a blank line is put after it, which makes three
        // newlines in a row. The system text from the options is trimmed before it is joined.
        EXPECT_EQ(body["messages"][0].dump(),
                  Json({{"role", "system"}, {"content", "## Память\nлюбит чай\n\n\nОтвечай кратко"}}).dump());
        std::lock_guard held(mutex);
        // The memory source must be asked once per request, with the switch as the setting stood
        // at that moment.
        ASSERT_EQ(asked.size(), index + 1);
        EXPECT_EQ(asked.back(), row.memory_setting);
        ++index;
    }
}

// The real memory store (no override): its files are read afresh for every request.
TEST_F(ChatCommandTest, MemoryStoreAboutTextLeadsTheSystemText)
{
    ScriptedHttpServer server;
    server.push(ScriptedReply::sse({chat_openai_stream}));
    server.push(ScriptedReply::sse({chat_openai_stream}));
    add_provider(server.base() + "/v1");
    const std::string abouts[] = {"Я — Ира.", "Я — Ира, пишу на Rust."};
    for (std::size_t index = 0; index < 2; ++index) {
        SCOPED_TRACE(abouts[index]);
        // The text changes between the two requests while the program keeps running. A copy kept
        // from the first request would put the old text into the second.
        ASSERT_TRUE(invoke("memory_set_about", Json{{"text", abouts[index]}}).ok());
        const std::string channel = "c-about-" + std::to_string(index);
        ASSERT_TRUE(chat("r1", channel, "p1", "m", Json{{"system", "  Будь краток  "}}).ok());
        harness().channel_messages(channel, 2);
        EXPECT_TRUE(settle());
        ASSERT_TRUE(server.wait_requests(index + 1));
        Json body = Json::parse(server.requests().at(index).body);
        // This text has no newline at its end, so exactly two stand between it and the trimmed
        // system text.
        EXPECT_EQ(body["messages"][0].dump(),
                  Json({{"role", "system"}, {"content", abouts[index] + "\n\nБудь краток"}}).dump());
    }
}

// One whole answer in the Anthropic streaming form: usage, a text block with one piece, the stop
// reason end_turn and the closing event. The tests wait for three channel messages from it, the
// last of which is the done.
const std::string chat_anthropic_stream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Да\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":2}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// The service account ("kavra"): the site address points at the test server and the user is
// signed in with a stored session token.
class ServiceAccountTest : public ChatCommandTest {
protected:
    // The base class is told to start later because the server, a member of this class, does not
    // exist yet while the base is being built. Its address is needed before the program starts.
    ServiceAccountTest()
        : ChatCommandTest(Start::later)
        , token_("session-token-" + std::string(24, 'z'))
    {
        watch(token_);
        // Lives until the end of the constructor, which covers the start of the program. After
        // that the variable has its old value again, and the program must go on with the address
        // it read.
        SiteAddress site(server_.base() + "/");
        AppHarness::Options options = short_timing();
        // The login is written into the program's home folder before the start, so the session
        // finds it there as if left by an earlier run.
        options.before_start = [this](const std::filesystem::path& home) {
            Credentials credentials(home / ".credentials.json");
            ASSERT_TRUE(credentials.set_login(KavraLogin{.token = token_, .user = Json{{"name", "Аня"}}}).has_value());
        };
        harness_ = std::make_unique<AppHarness>(std::move(options));
    }

    std::vector<Json> auth_changes()
    {
        std::vector<Json> found;
        for (const auto& [name, payload] : harness().events()) {
            if (name == "auth:changed")
                found.push_back(payload);
        }
        return found;
    }

    ScriptedHttpServer server_;
    std::string token_;
};

TEST_F(ServiceAccountTest, WebSearchAddsTheServerToolOnlyForTheServiceAccount)
{
    server_.push(ScriptedReply::sse({chat_anthropic_stream}));
    // The second provider speaks the same format through the same server. What differs between the
    // two requests is then due to the account and not to the options or the format.
    add_provider(server_.base() + "/v1", std::nullopt, "p2", "anthropic");
    const Json options = {{"webSearch", true}};
    ASSERT_TRUE(chat("r1", "kavra", "kavra", "claude", options).ok());
    // The first answer is awaited before the second chat begins, which fixes the order of the
    // recorded requests.
    harness().channel_messages("kavra", 3);
    ASSERT_TRUE(chat("r2", "configured", "p2", "claude", options).ok());
    harness().channel_messages("configured", 3);
    EXPECT_TRUE(settle());
    EXPECT_EQ(texts("kavra").back(), R"({"type":"done","stopReason":"end_turn"})");
    EXPECT_EQ(texts("configured").back(), R"({"type":"done","stopReason":"end_turn"})");

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The site address was given with a slash at its end, and the path must still have a single
    // one.
    EXPECT_EQ(requests[0].target, "/api/app/messages");
    // The service account identifies itself with the session token in a cookie, where a configured
    // provider of the OpenAI format uses a bearer key.
    EXPECT_EQ(requests[0].header("cookie"), "oxq_session=" + token_);
    Json service_body = Json::parse(requests[0].body);
    ASSERT_TRUE(service_body["tools"].is_array() && !service_body["tools"].empty()) << requests[0].body;
    // The tool is looked for at the end of the list, so other tools may come before it. The dump
    // has its keys sorted.
    EXPECT_EQ(service_body["tools"].back().dump(),
              R"({"max_uses":5,"name":"web_search","type":"web_search_20250305"})");
    EXPECT_EQ(requests[1].target, "/v1/messages");
    // The same webSearch option leaves no tools member at all for a configured provider, not even
    // an empty list.
    EXPECT_FALSE(Json::parse(requests[1].body).contains("tools")) << requests[1].body;
}

TEST_F(ServiceAccountTest, RefusedSessionSignsOutOnceAfterTheError)
{
    server_.push(ScriptedReply::json(401, R"({"error":{"message":"session expired"}})"));
    host::App& app = harness().app();
    std::atomic<int> sign_outs{0};
    // Counts the calls and still performs the sign-out, so the event it causes can be counted too.
    // The counter is atomic because the run may call it from another thread.
    runs().set_sign_out([&] {
        ++sign_outs;
        app.state<site::Session>().sign_out(app);
    });
    ASSERT_TRUE(chat("r1", "c1", "kavra", "claude").ok());
    harness().channel_messages("c1", 1);
    EXPECT_TRUE(settle());
    // The user sees the program's own text about the expired login, not the server's "session
    // expired".
    EXPECT_EQ(texts("c1"), std::vector<std::string>{
                               R"x({"type":"error","message":"Вход в Кавра истёк — войдите снова (внизу слева)"})x"});
    // One refused request must mean one sign-out and one event, although the options allow
    // retries.
    EXPECT_EQ(sign_outs.load(), 1);
    EXPECT_EQ(auth_changes().size(), 1u);
}

TEST_F(ServiceAccountTest, RefusedSessionForgetsTheStoredLogin)
{
    server_.push(ScriptedReply::json(401, R"({"error":{"message":"session expired"}})"));
    ASSERT_TRUE(chat("r1", "c1", "kavra", "claude").ok());
    harness().channel_messages("c1", 1);
    EXPECT_TRUE(settle());
    // This test leaves the built-in sign-out in place. Its event may come after the run has ended,
    // so settle is not enough and the event is waited for separately.
    EXPECT_TRUE(harness().pump_until([&] { return !auth_changes().empty(); }));
    EXPECT_EQ(auth_changes(), (std::vector<Json>{Json{{"signedIn", false}, {"user", nullptr}, {"offline", false}}}));
    host::App& app = harness().app();
    // Both places must forget the login: the live session and the stored credentials. Otherwise
    // the next start could sign in again with the refused token.
    EXPECT_EQ(app.state<site::Session>().token(), std::nullopt);
    EXPECT_EQ(app.state<Credentials>().login(), std::nullopt);

    ASSERT_TRUE(chat("r2", "c2", "kavra", "claude").ok());
    harness().channel_messages("c2", 1);
    EXPECT_TRUE(settle());
    EXPECT_EQ(texts("c2"),
              std::vector<std::string>{R"({"type":"error","message":"Войдите в аккаунт Кавра — «Войти» внизу слева"})"});
    // The second chat was refused before anything was sent, so the server still has just the
    // request of the first.
    EXPECT_EQ(server_.requests().size(), 1u);
}

// provider_models through the dispatcher; each answer comes on the reply channel.
class ProviderModelsTest : public ChatCommandTest {
protected:
    // Asks for a model list and returns the reply message, or a null value if none came. The
    // arguments are taken by value because the reply channel is added to them, under a new name
    // for each call so that an old reply cannot be taken for the new one.
    Json ask(Json args)
    {
        const std::string channel = "reply" + std::to_string(++calls_);
        channels_.push_back(channel);
        args["reply"] = AppHarness::channel(channel);
        auto answer = invoke("provider_models", std::move(args));
        EXPECT_TRUE(answer.ok()) << answer.error.value_or("");
        auto messages = harness().channel_messages(channel, 1);
        return messages.empty() ? Json() : messages[0];
    }
    int calls_ = 0;
};

TEST_F(ProviderModelsTest, StoredLocalProviderWithoutKey)
{
    ScriptedHttpServer server;
    server.push(ScriptedReply::json(200, R"({"data":[{"id":"gpt-4o"},{"id":"text-embedding-3-small"},{"id":"gpt-4o"}]})"));
    Json provider = {{"id", "p1"}, {"name", "Local"}, {"format", "openai"}, {"baseUrl", server.base() + "/v1"}};
    // Saved without an apiKey, which add_provider cannot do because it fills in the fixture's key.
    ASSERT_TRUE(invoke("provider_save", Json{{"provider", provider}}).ok());
    Json answer = ask(Json{{"id", "p1"}});
    // Three entries come back as one: the repeated gpt-4o is listed once and the embedding model
    // is left out. The raw text is compared here, so the order of the members counts as well.
    EXPECT_EQ(harness().channel_texts(channels_.back()),
              std::vector<std::string>{R"({"ok":true,"value":[{"id":"gpt-4o","name":null,"vision":false,"reasoning":false}]})"})
        << answer.dump();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/models");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    // Without a key the header must be absent, not sent with an empty value.
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
}

TEST_F(ProviderModelsTest, StoredKeyGoesOnlyToTheStoredAddress)
{
    ScriptedHttpServer server;
    server.push(ScriptedReply::json(401, R"({"error":{"message":"no key"}})"));
    const std::string stored = key("stored");
    add_provider(server.base() + "/v1", stored);
    // The address in the call differs from the stored one, so the stored key must stay behind even
    // though the provider id matches. The error then says that a key is needed.
    Json other = ask(Json{{"id", "p1"}, {"baseUrl", server.base() + "/v2"}});
    EXPECT_EQ(other["error"], "нужен ключ API (401): no key") << other.dump();
    // A slash at the end does not make it another address: /v1/ counts as the stored /v1, and the
    // key goes along.
    ask(Json{{"id", "p1"}, {"baseUrl", server.base() + "/v1/"}});
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
    EXPECT_EQ(requests[1].header("authorization"), "Bearer " + stored);
}

TEST_F(ProviderModelsTest, AnswersAndFailures)
{
    // One question to provider_models. `baseUrl` holds a path that the loop puts behind the
    // server's address, and an empty `target` means that no request may be sent.
    struct Row {
        std::string name;
        Json args;  // baseUrl filled in
        ScriptedReply reply;
        std::string expected;  // the whole reply message
        std::string target;
    };
    const std::string given = key("given");
    // The query row shows that /models goes in before the question mark and the limit is appended:
    // /v1?a=b becomes /v1/models?a=b&limit=1000. In the capabilities row vision comes from an
    // image modality, a list entry or a true flag, and "thinking" counts as reasoning. The 401 row
    // has a key, so its message says the key was not accepted, not that one is needed.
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
        {"401 with a key", Json{{"format", "openai"}, {"baseUrl", "/v1"}, {"apiKey", given}},
         ScriptedReply::text(401, "", ""), R"x({"error":"ключ не подошёл (401)","ok":false})x", "/v1/models"},
        {"not a list", Json{{"format", "openai"}, {"baseUrl", "/v1"}}, ScriptedReply::json(200, R"({"data":{}})"),
         R"({"error":"провайдер прислал не список моделей — проверьте адрес API","ok":false})", "/v1/models"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new server for each row, so the request count starts from zero.
        ScriptedHttpServer server;
        server.push(row.reply);
        Json args = row.args;
        // The row without a format has no baseUrl, and reading one as a string would throw.
        if (args.contains("baseUrl"))
            args["baseUrl"] = server.base() + args["baseUrl"].get<std::string>();
        Json answer = ask(args);
        // Parsing the expected text first sorts its keys, so the rows may list the members in
        // either order.
        EXPECT_EQ(answer.dump(), Json::parse(row.expected).dump());
        auto requests = server.requests();
        if (row.target.empty()) {
            EXPECT_TRUE(requests.empty());
        } else {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].target, row.target);
        }
    }
}

}  // namespace
}  // namespace kavra::llm
