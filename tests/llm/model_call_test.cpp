#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/http/client.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "llm/key_hygiene.hpp"
#include "llm/model_call.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::llm {
namespace {

using test::ScriptedHttpServer;
using test::ScriptedReply;
using namespace std::chrono_literals;

const std::string anthropic_stream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: ping\ndata: {\"type\":\"ping\"}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Привет\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\", мир\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":5}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

const std::vector<std::string> anthropic_events = {
    R"({"type":"delta","text":"Привет"})",
    R"({"type":"delta","text":", мир"})",
    R"({"type":"usage","input":10,"output":5})",
    R"({"type":"done","stopReason":"end_turn"})",
};

const std::string openai_stream =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Привет\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\", мир\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n"
    "data: [DONE]\n\n";

const std::vector<std::string> openai_events = {
    R"({"type":"delta","text":"Привет"})",
    R"({"type":"delta","text":", мир"})",
    R"({"type":"usage","input":7,"output":3})",
    R"({"type":"done","stopReason":"stop"})",
};

const std::string anthropic_reply =
    R"({"type":"message","content":[{"type":"text","text":"Целиком"}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":2}})";

// The text split at random places (also inside UTF-8 sequences), the same for every run.
std::vector<std::string> random_pieces(const std::string& text, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1 + random() % 23;
        pieces.push_back(text.substr(at, length));
        at += length;
    }
    return pieces;
}

ScriptedReply stream_reply(std::string body, std::string content_type, ScriptedReply::Framing framing,
                           ScriptedReply::After after = ScriptedReply::After::finish)
{
    ScriptedReply reply{.status = 200, .framing = framing, .after = after};
    if (!content_type.empty())
        reply.headers.emplace_back("Content-Type", std::move(content_type));
    reply.chunks.push_back({std::move(body)});
    return reply;
}

class ModelCallTest : public KeyHygieneTest {
protected:
    static constexpr std::chrono::milliseconds answer_wait = 60s;
    // What a silent provider is given before the call gives up on it.
    static constexpr std::chrono::milliseconds silence_wait = 300ms;

    ModelCallTest()
        : runtime_(Runtime::Threads{.workers = 2, .blocking = 1})
        , default_key_(key("model-call"))
    {
        timing_.model_wait = std::chrono::duration_cast<std::chrono::seconds>(1s);
        timing_.model_retry_waits = {2ms, 5ms, 10ms};
        timing_.on_retry_wait = [this](std::chrono::milliseconds wait) {
            std::lock_guard held(mutex_);
            waits_.push_back(static_cast<int>(wait.count()));
        };
        auto client = http::HttpClient::create(http::HttpClientSettings{.user_agent = "test", .proxy = http::ProxyMode::none});
        EXPECT_TRUE(client.has_value());
        client_ = *client;
    }

    // Every call carries a watched key unless the test names its own.
    ProviderTarget target(const std::string& base, ApiFormat format, std::optional<std::string> api_key = std::nullopt)
    {
        if (!api_key)
            api_key = default_key_;
        return ProviderTarget{.base_url = Url::parse(base).value(), .format = format, .api_key = std::move(api_key)};
    }

    // Runs one call to its end and returns the events it sent, as JSON text. The answer wait
    // is long enough for a loaded machine; only calls that wait out a silent provider shorten it.
    std::vector<std::string> call(ProviderTarget where, Json body, std::chrono::milliseconds wait = answer_wait,
                                  std::size_t stop_after = 0)
    {
        std::vector<std::string> events;
        ModelCall model{.client = client_.get(), .target = where, .api_key = where.api_key, .body = std::move(body),
                        .timeout = wait};
        model.sink = [&events, stop_after](StreamEvent event) {
            events.push_back(stream_event_text(event));
            return stop_after == 0 || events.size() < stop_after;
        };
        asio::co_spawn(runtime_.executor(), model_call(std::move(model), timing_), asio::use_future).get();
        for (const auto& event : events)
            record(event);
        return events;
    }

    std::vector<int> waits()
    {
        std::lock_guard held(mutex_);
        return waits_;
    }

    Runtime runtime_;
    std::string default_key_;
    Timing timing_;
    std::shared_ptr<http::HttpClient> client_;
    std::mutex mutex_;
    std::vector<int> waits_;
};

Json anthropic_body()
{
    return Json{{"model", "m"}, {"max_tokens", 1024}, {"stream", true}, {"messages", Json::array()}};
}

Json openai_body()
{
    return Json{{"model", "m"}, {"max_tokens", 1024}, {"stream", true}, {"messages", Json::array()}};
}

std::string error_text(const std::string& message)
{
    return OrderedJson{{"type", "error"}, {"message", message}}.dump();
}

TEST_F(ModelCallTest, ScriptedAnswers)
{
    using F = ScriptedReply::Framing;
    using A = ScriptedReply::After;
    auto html = [](int status, std::string body) { return ScriptedReply::text(status, std::move(body), "text/html"); };
    const std::string cut_after_stop = anthropic_stream.substr(0, anthropic_stream.find("event: message_stop"));
    const std::string cut_before_stop = anthropic_stream.substr(0, anthropic_stream.find("event: message_delta"));
    struct Row {
        std::string name;
        ApiFormat format;
        std::vector<ScriptedReply> replies;
        std::vector<std::string> events;
        std::size_t requests;
        std::vector<int> waits;
        std::chrono::milliseconds wait = answer_wait;
    };
    std::vector<Row> rows = {
        {"anthropic stream in random pieces", ApiFormat::anthropic,
         {ScriptedReply::sse(random_pieces(anthropic_stream, 7))}, anthropic_events, 1, {}},
        {"openai stream with [DONE]", ApiFormat::openai, {ScriptedReply::sse(random_pieces(openai_stream, 11))},
         openai_events, 1, {}},
        {"silent provider", ApiFormat::anthropic, {ScriptedReply{.silent = true}},
         {error_text("Провайдер не отвечает")}, 1, {}, silence_wait},
        {"502 page, then a stream", ApiFormat::anthropic,
         {html(502, "<html>bad gateway</html>"), ScriptedReply::sse({anthropic_stream})}, anthropic_events, 2, {2}},
        {"502 with a JSON error is not retried", ApiFormat::anthropic,
         {ScriptedReply::json(502, R"({"error":{"message":"bad gateway"}})")},
         {error_text("Провайдер ответил ошибкой 502: bad gateway")}, 1, {}},
        {"empty 502 four times", ApiFormat::openai, {ScriptedReply::text(502, "", "")},
         {error_text("Провайдер ответил ошибкой 502: сбой на стороне провайдера")}, 4, {2, 5, 10}},
        {"404 with an empty body", ApiFormat::openai, {ScriptedReply::text(404, "", "")},
         {error_text("Провайдер ответил ошибкой 404: не найдено — проверьте адрес API и название модели")}, 1, {}},
        {"404 naming its error and explaining it", ApiFormat::openai,
         {ScriptedReply::json(404, R"({"error":"Not Found","message":"model x not found"})")},
         {error_text("Провайдер ответил ошибкой 404: Not Found: model x not found")}, 1, {}},
        {"error chunk naming its error and explaining it", ApiFormat::openai,
         {ScriptedReply::sse({"data: {\"error\":\"SyntaxError\",\"message\":\"Unexpected token } in JSON\"}\n\n"})},
         {error_text("Провайдер прервал ответ: SyntaxError: Unexpected token } in JSON")}, 1, {}},
        {"whole JSON reply with a charset", ApiFormat::anthropic,
         {stream_reply(anthropic_reply, "application/json; charset=utf-8", F::length)},
         {R"({"type":"delta","text":"Целиком"})", R"({"type":"usage","input":3,"output":2})",
          R"({"type":"done","stopReason":"end_turn"})"},
         1, {}},
        {"capital content type is a stream", ApiFormat::anthropic,
         {stream_reply(anthropic_stream, "APPLICATION/JSON", F::length)}, anthropic_events, 1, {}},
        {"no content type is a stream", ApiFormat::anthropic, {stream_reply(anthropic_stream, "", F::length)},
         anthropic_events, 1, {}},
        {"chunked stream cut after the stop reason", ApiFormat::anthropic,
         {stream_reply(cut_after_stop, "text/event-stream", F::chunked, A::cut)}, anthropic_events, 1, {}},
        {"close-delimited stream ending early", ApiFormat::anthropic,
         {stream_reply(cut_before_stop, "text/event-stream", F::close)},
         {R"({"type":"delta","text":"Привет"})", R"({"type":"delta","text":", мир"})",
          error_text("Ответ оборвался: провайдер закрыл соединение раньше конца ответа")},
         1, {}},
        {"silence after the first chunk", ApiFormat::anthropic,
         {stream_reply(cut_before_stop, "text/event-stream", F::chunked, A::hang)},
         {R"({"type":"delta","text":"Привет"})", R"({"type":"delta","text":", мир"})",
          error_text("Провайдер не отвечает")},
         1, {}, silence_wait},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedHttpServer server;
        for (auto& reply : row.replies)
            server.push(reply);
        {
            std::lock_guard held(mutex_);
            waits_.clear();
        }
        auto events = call(target(server.base() + "/v1", row.format),
                           row.format == ApiFormat::anthropic ? anthropic_body() : openai_body(), row.wait);
        EXPECT_EQ(events, row.events);
        EXPECT_EQ(server.requests().size(), row.requests);
        EXPECT_EQ(waits(), row.waits);
    }
}

TEST_F(ModelCallTest, ChunkedStreamCutBeforeTheStopReasonIsABrokenAnswer)
{
    ScriptedHttpServer server;
    server.push(stream_reply(anthropic_stream.substr(0, anthropic_stream.find("event: message_delta")),
                             "text/event-stream", ScriptedReply::Framing::chunked, ScriptedReply::After::cut));
    auto events = call(target(server.base(), ApiFormat::anthropic), anthropic_body());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[2].starts_with(R"({"type":"error","message":"Ответ оборвался: ошибка связи с 127.0.0.1:)"))
        << events[2];
}

TEST_F(ModelCallTest, RefusedConnectionIsRetriedThreeTimes)
{
    test::RefusingPort refusing;
    std::uint16_t port = refusing.port();
    auto events = call(target("http://127.0.0.1:" + std::to_string(port), ApiFormat::openai), openai_body());
    EXPECT_EQ(events, std::vector<std::string>{error_text(
                          "Нет связи с 127.0.0.1:" + std::to_string(port)
                          + " (Connection refused) — проверьте, что программа с моделями запущена (попыток: 4)")});
    EXPECT_EQ(waits(), (std::vector<int>{2, 5, 10}));
}

TEST_F(ModelCallTest, UntrustedCertificateIsAConnectionFailure)
{
    test::SelfSignedTlsServer server;
    ASSERT_TRUE(server.ok());
    // The refused handshake ends each attempt.
    auto events = call(target("https://127.0.0.1:" + std::to_string(server.port()), ApiFormat::openai), openai_body());
    ASSERT_EQ(events.size(), 1u);
    const std::string start = R"({"type":"error","message":"Нет связи с 127.0.0.1:)" + std::to_string(server.port()) + " (";
    EXPECT_TRUE(events[0].starts_with(start)) << events[0];
    EXPECT_NE(events[0].find("certificate"), std::string::npos) << events[0];
    EXPECT_TRUE(events[0].ends_with(" — проверьте, что программа с моделями запущена (попыток: 4)\"}")) << events[0];
    EXPECT_EQ(waits(), (std::vector<int>{2, 5, 10}));
}

TEST_F(ModelCallTest, RefusedParametersAreRewrittenAndSentAgain)
{
    struct Row {
        std::string name;
        ApiFormat format;
        Json body;
        ScriptedReply refusal;
        Json resent;  // the second body
    };
    Json with_tools = openai_body();
    with_tools["tools"] = Json::array({Json{{"type", "function"}}});
    with_tools["tool_choice"] = "auto";
    Json thinking = anthropic_body();
    thinking["max_tokens"] = 64000;
    thinking["thinking"] = Json{{"type", "enabled"}, {"budget_tokens", 32000}};
    Json capped = anthropic_body();
    capped["max_tokens"] = 32000;
    Json moved = openai_body();
    moved.erase("max_tokens");
    moved["max_completion_tokens"] = 1024;
    std::vector<Row> rows = {
        {"max_tokens moves to max_completion_tokens", ApiFormat::openai, openai_body(),
         ScriptedReply::json(400, R"({"error":{"message":"Unsupported parameter: 'max_tokens' is not supported with this model. Use 'max_completion_tokens' instead."}})"),
         moved},
        {"anthropic limit lowers max_tokens and drops thinking", ApiFormat::anthropic, thinking,
         ScriptedReply::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: 64000 > 32000, which is the maximum allowed number of output tokens"}})"),
         capped},
        {"tools not supported", ApiFormat::openai, with_tools,
         ScriptedReply::json(400, R"({"error":{"message":"tools are not supported by this model"}})"), openai_body()},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedHttpServer server;
        server.push(row.refusal);
        server.push(ScriptedReply::sse({row.format == ApiFormat::anthropic ? anthropic_stream : openai_stream}));
        auto events = call(target(server.base() + "/v1", row.format), row.body);
        EXPECT_EQ(events, row.format == ApiFormat::anthropic ? anthropic_events : openai_events);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(Json::parse(requests[0].body), row.body);
        EXPECT_EQ(Json::parse(requests[1].body), row.resent);
        EXPECT_TRUE(waits().empty());
    }
}

TEST_F(ModelCallTest, AtMostThreeRewrites)
{
    ScriptedHttpServer server;
    for (const char* message : {"stream_options is not allowed", "use max_completion_tokens", "temperature is unsupported",
                                "still bad"})
        server.push(ScriptedReply::json(400, Json{{"error", Json{{"message", message}}}}.dump()));
    Json body = openai_body();
    body["stream_options"] = Json{{"include_usage", true}};
    body["temperature"] = 0.5;
    auto events = call(target(server.base() + "/v1", ApiFormat::openai), body);
    EXPECT_EQ(events, std::vector<std::string>{error_text("Провайдер ответил ошибкой 400: still bad")});
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    Json last = Json::parse(requests[3].body);
    EXPECT_FALSE(last.contains("stream_options"));
    EXPECT_FALSE(last.contains("temperature"));
    EXPECT_FALSE(last.contains("max_tokens"));
    EXPECT_EQ(last["max_completion_tokens"], 1024);
}

TEST_F(ModelCallTest, SinkThatStopsEndsTheCallAndDropsTheConnection)
{
    ScriptedHttpServer server;
    auto reply = ScriptedReply::sse({anthropic_stream.substr(0, anthropic_stream.find("event: content_block_stop"))});
    reply.after = ScriptedReply::After::hang;
    server.push(reply);
    auto events = call(target(server.base(), ApiFormat::anthropic), anthropic_body(), 30000ms, 1);
    EXPECT_EQ(events, std::vector<std::string>{anthropic_events[0]});
    EXPECT_TRUE(server.wait_client_close());
}

TEST_F(ModelCallTest, RedirectsFollowThePolicy)
{
    ScriptedHttpServer other;
    other.push(ScriptedReply::sse({openai_stream}));
    ScriptedHttpServer server;
    server.push(ScriptedReply{.status = 307, .headers = {{"Location", "/v2/chat/completions"}}});
    server.push(ScriptedReply{.status = 307, .headers = {{"Location", other.base() + "/moved"}}});
    watch("sk-secret-key-123");
    auto where = target(server.base() + "/v1", ApiFormat::openai, "sk-secret-key-123");
    where.extra_headers.set("Cookie", http::HeaderValue{"session=1", true});
    auto events = call(where, openai_body());
    EXPECT_EQ(events, openai_events);

    auto first = server.requests();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].target, "/v2/chat/completions");
    EXPECT_EQ(first[1].header("authorization"), "Bearer sk-secret-key-123");
    EXPECT_EQ(first[1].header("cookie"), "session=1");
    EXPECT_EQ(first[1].body, first[0].body);
    auto moved = other.requests();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].target, "/moved");
    EXPECT_EQ(moved[0].method, "POST");
    for (const char* name : {"authorization", "x-api-key", "cookie"})
        EXPECT_EQ(moved[0].headers.count(name), 0u) << name;
}

TEST_F(ModelCallTest, ElevenRedirectsAreRefused)
{
    ScriptedHttpServer server;
    server.push(ScriptedReply{.status = 307, .headers = {{"Location", "/again"}}});
    auto events = call(target(server.base(), ApiFormat::anthropic), anthropic_body());
    EXPECT_EQ(events, std::vector<std::string>{error_text("Ошибка связи с 127.0.0.1:" + std::to_string(server.port())
                                                          + ": слишком много перенаправлений")});
    EXPECT_EQ(server.requests().size(), 11u);
}

TEST_F(ModelCallTest, RequestCarriesTheHeadersAndTheBody)
{
    ScriptedHttpServer server;
    server.push(ScriptedReply::sse({anthropic_stream}));
    watch("sk-ant-key-42");
    auto where = target(server.base() + "/v1", ApiFormat::anthropic, "  sk-ant-key-42  ");
    where.extra_headers.set("X-Extra", "1");
    Json body = anthropic_body();
    body["messages"] = Json::array({Json{{"role", "user"}, {"content", std::string(300000, 'a')}}});
    call(where, body);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/messages");
    EXPECT_EQ(request.header("accept"), "text/event-stream");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("x-api-key"), "sk-ant-key-42");
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(request.header("x-extra"), "1");
    EXPECT_EQ(request.headers.count("expect"), 0u);
    EXPECT_EQ(request.body, dump_compact(body));
}

TEST_F(ModelCallTest, KeyInAnErrorBodyIsMasked)
{
    ScriptedHttpServer server;
    watch("sk-secret-key-123");
    server.push(ScriptedReply::json(401, R"({"error":{"message":"bad key sk-secret-key-123"}})"));
    auto events = call(target(server.base(), ApiFormat::openai, "sk-secret-key-123"), openai_body());
    EXPECT_EQ(events, std::vector<std::string>{error_text("Провайдер ответил ошибкой 401: bad key ***")});
}

// A server written in JavaScript slices its answer every few UTF-16 code units and writes each
// slice with JSON.stringify: a character beyond U+FFFF can fall across two slices, and each
// half then goes out as a \u escape of its own.
std::vector<std::u16string> utf16_slices(std::string_view utf8, std::size_t units)
{
    std::u16string all;
    for (std::size_t at = 0; at < utf8.size();) {
        auto c = text::decode_at(utf8, at);
        at += c.length;
        if (c.value >= 0x10000) {
            all.push_back(static_cast<char16_t>(0xD800 + ((c.value - 0x10000) >> 10)));
            all.push_back(static_cast<char16_t>(0xDC00 + ((c.value - 0x10000) & 0x3FF)));
        } else {
            all.push_back(static_cast<char16_t>(c.value));
        }
    }
    std::vector<std::u16string> slices;
    for (std::size_t at = 0; at < all.size(); at += units)
        slices.push_back(all.substr(at, units));
    return slices;
}

// The string literal JSON.stringify writes: other scripts as UTF-8, a surrogate that is not
// half of a pair as a lower-case \u escape.
std::string js_string_literal(std::u16string_view units)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t unit = units[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (high || low || unit < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
            out += escape;
        } else if (unit == '"' || unit == '\\') {
            out += '\\';
            out += static_cast<char>(unit);
        } else {
            text::append_utf8(out, unit);
        }
    }
    return out + "\"";
}

// Where a sliced text travels in the answer.
enum class Carrier { text, reasoning, tool_input };

// A whole answer whose text (or reasoning, or tool input) comes in slices of 7 UTF-16 units.
std::vector<std::string> sliced_answer(ApiFormat format, Carrier carrier, const std::string& text)
{
    std::vector<std::string> events;
    auto data = [&events](std::string json) { events.push_back("data: " + std::move(json) + "\n\n"); };
    const auto slices = utf16_slices(carrier == Carrier::tool_input ? dump_compact(Json{{"text", text}}) : text, 7);
    if (format == ApiFormat::openai) {
        for (const auto& slice : slices) {
            const std::string literal = js_string_literal(slice);
            if (carrier == Carrier::tool_input)
                data(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"Write","arguments":)"
                     + literal + "}}]}}]}");
            else
                data(std::string(R"({"choices":[{"index":0,"delta":{")")
                     + (carrier == Carrier::text ? "content" : "reasoning_content") + "\":" + literal + "}}]}");
        }
        data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
        events.push_back("data: [DONE]\n\n");
        return events;
    }
    const char* block = carrier == Carrier::text ? R"({"type":"text","text":""})"
                      : carrier == Carrier::reasoning ? R"({"type":"thinking","thinking":""})"
                                                      : R"({"type":"tool_use","id":"c1","name":"Write","input":{}})";
    data(std::string(R"({"type":"content_block_start","index":0,"content_block":)") + block + "}");
    for (const auto& slice : slices) {
        const std::string literal = js_string_literal(slice);
        if (carrier == Carrier::text)
            data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + literal + "}}");
        else if (carrier == Carrier::reasoning)
            data(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":)" + literal + "}}");
        else
            data(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" + literal + "}}");
    }
    data(R"({"type":"content_block_stop","index":0})");
    data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})");
    data(R"({"type":"message_stop"})");
    return events;
}

// Text split between the halves of a surrogate pair reaches the consumer whole, in both formats
// and every place text travels, and the answer ends with done only once all of it arrived.
TEST_F(ModelCallTest, CharactersSplitBetweenSlicesArriveWhole)
{
    const std::string text = "Привет, мир! 😀 Ответ: 42. 👍🏽 ещё 🎉 всё.";
    struct Row {
        const char* name;
        ApiFormat format;
        Carrier carrier;
    };
    const Row rows[] = {
        {"openai content", ApiFormat::openai, Carrier::text},
        {"openai reasoning", ApiFormat::openai, Carrier::reasoning},
        {"openai tool arguments", ApiFormat::openai, Carrier::tool_input},
        {"anthropic text", ApiFormat::anthropic, Carrier::text},
        {"anthropic thinking", ApiFormat::anthropic, Carrier::reasoning},
        {"anthropic tool input", ApiFormat::anthropic, Carrier::tool_input},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto events = sliced_answer(row.format, row.carrier, text);
        std::string body;
        for (const auto& e : events)
            body += e;
        // Each event a network chunk of its own, and the same body cut anywhere.
        for (auto pieces : {events, random_pieces(body, 5)}) {
            ScriptedHttpServer server;
            server.push(ScriptedReply::sse(pieces));
            auto got = call(target(server.base(), row.format),
                            row.format == ApiFormat::anthropic ? anthropic_body() : openai_body());
            ASSERT_FALSE(got.empty());
            std::string collected;
            Json tool_input;
            for (std::size_t i = 0; i + 1 < got.size(); ++i) {
                Json e = Json::parse(got[i]);
                if (e["type"] == "delta" || e["type"] == "reasoning") {
                    EXPECT_EQ(e["type"], row.carrier == Carrier::text ? "delta" : "reasoning");
                    collected += e["text"].get<std::string>();
                } else if (e["type"] == "toolUse") {
                    tool_input = e["input"];
                }
            }
            if (row.carrier == Carrier::tool_input)
                EXPECT_EQ(tool_input, (Json{{"text", text}}));
            else
                EXPECT_EQ(collected, text);
            EXPECT_EQ(Json::parse(got.back())["type"], "done") << got.back();
        }
    }
}

// A piece of the stream that cannot be read at all ends the answer with an error: the text that
// came before it stays, and nothing claims the answer is complete.
TEST_F(ModelCallTest, UnreadableChunkEndsTheAnswerWithAnError)
{
    const std::string broken = "Ответ прерван: провайдер прислал часть ответа, которую не удалось прочитать";
    struct Row {
        const char* name;
        ApiFormat format;
        std::string body;
        std::vector<std::string> events;
    };
    const std::vector<Row> rows = {
        {"openai JSON cut short", ApiFormat::openai,
         "data: {\"choices\":[{\"delta\":{\"content\":\"Раз\"}}]}\n\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"два\n\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"три\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
         {R"({"type":"delta","text":"Раз"})", error_text(broken + " ({\"choices\":[{\"delta\":{\"content\":\"два)")}},
        {"anthropic plain text in place of an event", ApiFormat::anthropic,
         "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Раз\"}}\n\n"
         "event: content_block_delta\ndata: upstream   timed\ndata: out\n\n"
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
         {R"({"type":"delta","text":"Раз"})", error_text(broken + " (upstream timed out)")}},
        {"openai escape of a surrogate pair cut in two is not a JSON text", ApiFormat::openai,
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\\ud8\"}}]}\n\ndata: [DONE]\n\n",
         {error_text(broken + " ({\"choices\":[{\"delta\":{\"content\":\"a\\ud8\"}}]})")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedHttpServer server;
        server.push(ScriptedReply::sse({row.body}));
        EXPECT_EQ(call(target(server.base(), row.format), row.format == ApiFormat::anthropic ? anthropic_body() : openai_body()),
                  row.events);
    }
}

TEST(RelaxRequestTest, Rules)
{
    struct Row {
        std::string name;
        ApiFormat format;
        Json body;
        std::string text;
        bool changed;
        Json after;
    };
    Json tools{{"tools", Json::array()}, {"max_tokens", 10}};
    std::vector<Row> rows = {
        {"tools need a refusal word", ApiFormat::openai, tools, "tool call failed", false, tools},
        {"tools in capitals", ApiFormat::openai, tools, "TOOLS ARE NOT SUPPORTED", true, Json{{"max_tokens", 10}}},
        {"tools absent falls through to the format", ApiFormat::openai, Json{{"temperature", 1}},
         "function temperature unknown", true, Json::object()},
        {"not an object", ApiFormat::openai, Json::array(), "temperature", false, Json::array()},
        {"anthropic without a number", ApiFormat::anthropic, Json{{"max_tokens", 100}}, "max_tokens > lots", false,
         Json{{"max_tokens", 100}}},
        {"anthropic number too large", ApiFormat::anthropic, Json{{"max_tokens", 100}},
         "max_tokens: 100 > 99999999999999999999999", false, Json{{"max_tokens", 100}}},
        {"anthropic limit not below the body", ApiFormat::anthropic, Json{{"max_tokens", 100}}, "max_tokens: 100 > 100",
         false, Json{{"max_tokens", 100}}},
        {"anthropic keeps a smaller budget", ApiFormat::anthropic,
         Json{{"max_tokens", 100}, {"thinking", Json{{"budget_tokens", 20}}}}, "MAX_TOKENS: 100 >\t50",
         true, Json{{"max_tokens", 50}, {"thinking", Json{{"budget_tokens", 20}}}}},
        {"anthropic reads after the first max_tokens", ApiFormat::anthropic, Json{{"max_tokens", 100}},
         "a > 5, max_tokens is 100 > 60 > 10", true, Json{{"max_tokens", 60}}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json body = row.body;
        EXPECT_EQ(relax_request(row.format, body, row.text), row.changed);
        EXPECT_EQ(body, row.after);
    }
}

}  // namespace
}  // namespace kavra::llm
