/*
 * Checks how provider replies in two API formats, Anthropic and OpenAI, become one common sequence
 * of events, written as JSON lines and compared as strings. Streamed cases go from raw
 * server-sent-event text through SseDecoder into StreamState and then through the end-of-input
 * steps, while whole replies go straight to parse_full_response_text. Each run builds its own
 * StreamState, because the state gathers open blocks, token counts and the stop reason, and gives
 * nothing more once it has reported done or an error. The larger tests are tables of StreamCase
 * rows, so a new input shape usually needs just a new row.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/sse_decoder.hpp"
#include "llm/stream_state.hpp"

namespace kavra::llm {
namespace {

// Runs a streamed body through the decoder and the state in the model call's order and gives
// each event's JSON form, one a line.
std::string read_stream(ApiFormat format, std::string_view body)
{
    // Both objects carry state from one event to the next, so they are made anew for each body;
    // sharing them would let one row's counts or open blocks leak into the next.
    SseDecoder decoder;
    StreamState state(format);
    std::vector<StreamEvent> events;
    // Takes its vector by value so that the events can be moved out of whatever list a step
    // returned. The steps below append in call order, which is the order the expected text checks.
    auto take = [&](std::vector<StreamEvent> more) {
        for (auto& e : more)
            events.push_back(std::move(e));
    };
    // The body goes in with one push, so the "pieces" in these cases are separate events and not
    // network chunks. An event that lacks its closing blank line is not in this list and comes out
    // of finish() below.
    auto decoded = decoder.push(body);
    for (const SseEvent& e : decoded.events) {
        // Asked before each event, so whatever follows the end of the answer is left unread. In
        // the row where a chunk with "late" comes after [DONE], the loop stops here before that
        // chunk reaches the state.
        if (state.finished())
            break;
        take(state.on_sse_event(e));
    }
    // Must come before early_close(). In the row that ends with "data: [DONE]" and no blank line,
    // the marker arrives only here; closing first would report a broken answer, since no finish
    // reason was seen.
    take(flush_sse_event(state, decoder.finish()));
    // Called even when the answer has already ended, in which case it adds nothing. Otherwise a
    // stop reason seen earlier turns the early close into a normal done, with usage before it if
    // there were counts. Without a stop reason the result is an error, and a tool call that is
    // still open is dropped, not reported half-read.
    take(state.early_close());
    std::string out;
    // Each event ends with a newline, the last one too, so expected strings must also end with
    // one.
    for (const auto& e : events)
        out += stream_event_text(e) + "\n";
    return out;
}

// Reads a complete, unstreamed reply. There is no decoder and no early_close() here, so the parse
// alone must yield the closing done or error event.
std::string read_whole(ApiFormat format, std::string_view body)
{
    StreamState state(format);
    std::string out;
    for (const auto& e : parse_full_response_text(state, body))
        out += stream_event_text(e) + "\n";
    return out;
}

// Writes one event for each item, with no event name, so an Anthropic item has to carry its type
// inside the JSON. An item must not contain a line break, which would end its data line early. An
// empty item still writes "data: " and a blank line, which is how the blank-data cases are made.
std::string sse(std::initializer_list<std::string_view> datas)
{
    // The items are only views, often of temporary strings joined in the call, so their text is
    // copied into an owned string before returning.
    std::string out;
    for (auto d : datas) {
        out += "data: ";
        out += d;
        out += "\n\n";
    }
    return out;
}

// Writes one event with a name line before its data, for cases where the JSON has no usable type
// and the Anthropic reader has to fall back on the name. For example, ping with {} gives "event:
// ping", then "data: {}", then a blank line.
std::string named(std::string_view name, std::string_view data)
{
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// One table row, shared by the streamed and whole-reply tests. The two long texts are owned
// strings because many rows join them from parts at run time.
struct StreamCase {
    // Shown in the failure message through SCOPED_TRACE, so it should tell the rows of a table
    // apart.
    const char* name;
    ApiFormat format;
    // Event-stream text made by sse() or named() when the row goes to read_stream, but a bare
    // reply document when it goes to read_whole.
    std::string body;
    // Compared byte for byte, so key order matters: the event's own fields keep a fixed order with
    // type first, while keys inside a tool input or server block come out sorted. An input sent as
    // {"z":1,"a":2} is therefore expected as {"a":2,"z":1}.
    std::string expected;
};

// Token counts are gathered during the stream and reported near its end. Anthropic input is the
// sum of three counts, 10 + 5 + 100 = 115, and the later output count 7 replaces the earlier 1. A
// count that is not a non-negative integer is passed over: 5.0, -1 and -4 leave input 2 and output
// 0. With no counts at all there is no usage event. Tool input is joined before it is parsed, so
// the pieces {"pa, th": and "a"} give {"path":"a"}; blocks still open at message_stop are reported
// then, in index order.
TEST(StreamState, ReadsStreams)
{
    // Longer than the 2000 characters kept of unreadable tool input, and not JSON. The row that
    // uses it expects the first 2000 characters and an ellipsis under __invalid_json, so the tool
    // call is still reported.
    const std::string long_input(2500, 'x');
    // OpenAI calls are held until the end and sorted by index: index 1 arrives first, yet index 0
    // is written first. That call has no id, so it gets call_0, and its argument pieces {"x" and
    // :1} join to {"x":1}. Usage may come in a chunk after the finish reason, so done has to wait
    // for [DONE]. When one chunk has both reasoning_content and reasoning, only the first is used,
    // which is why r2 is absent. An empty finish reason stays "" and is not turned into null.
    const StreamCase cases[] = {
        {"anthropic text with usage", ApiFormat::anthropic,
         sse({R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":100,"output_tokens":1}}})",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
              R"({"type":"content_block_stop","index":0})",
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})",
              R"({"type":"message_stop"})"}),
         "{\"type\":\"delta\",\"text\":\"Hi\"}\n{\"type\":\"usage\",\"input\":115,\"output\":7}\n{\"type\":\"done\",\"stopReason\":\"end_turn\"}\n"},
        {"anthropic tool input in pieces", ApiFormat::anthropic,
         sse({R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu","name":"Read","input":{}}})",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"th\":"}})",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"a\"}"}})",
              R"({"type":"content_block_stop","index":1})", R"({"type":"message_stop"})"}),
         "{\"type\":\"toolUse\",\"id\":\"tu\",\"name\":\"Read\",\"input\":{\"path\":\"a\"}}\n{\"type\":\"done\",\"stopReason\":null}\n"},
        {"anthropic tool input never sent uses the start input", ApiFormat::anthropic,
         sse({R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"N","input":{"z":1,"a":2}}})",
              R"({"type":"content_block_stop","index":0})", R"({"type":"message_stop"})"}),
         "{\"type\":\"toolUse\",\"id\":\"t\",\"name\":\"N\",\"input\":{\"a\":2,\"z\":1}}\n{\"type\":\"done\",\"stopReason\":null}\n"},
        {"anthropic invalid tool input cut to 2000 characters", ApiFormat::anthropic,
         sse({R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"N","input":5}})",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" + long_input + R"("}})",
              R"({"type":"content_block_stop","index":0})", R"({"type":"message_stop"})"}),
         "{\"type\":\"toolUse\",\"id\":\"t\",\"name\":\"N\",\"input\":{\"__invalid_json\":\"" + std::string(2000, 'x') + "…\"}}\n"
         "{\"type\":\"done\",\"stopReason\":null}\n"},
        {"anthropic thinking with signature pieces", ApiFormat::anthropic,
         sse({R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"a","signature":"s1"}})",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"b"}})",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s2"}})",
              R"({"type":"content_block_stop","index":0})", R"({"type":"message_stop"})"}),
         "{\"type\":\"reasoning\",\"text\":\"a\"}\n{\"type\":\"reasoning\",\"text\":\"b\"}\n{\"type\":\"signature\",\"signature\":\"s1s2\"}\n"
         "{\"type\":\"done\",\"stopReason\":null}\n"},
        {"anthropic open blocks reported at finish in index order", ApiFormat::anthropic,
         sse({R"({"type":"content_block_start","index":3,"content_block":{"type":"server_tool_use","id":"s","name":"web_search","input":{"query":"q"}}})",
              R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t","name":"T"}})",
              R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":3,"context_tokens":900}})",
              R"({"type":"message_stop"})"}),
         "{\"type\":\"toolUse\",\"id\":\"t\",\"name\":\"T\",\"input\":{}}\n"
         "{\"type\":\"server\",\"block\":{\"id\":\"s\",\"input\":{\"query\":\"q\"},\"name\":\"web_search\",\"type\":\"server_tool_use\"}}\n"
         "{\"type\":\"usage\",\"input\":0,\"output\":3}\n{\"type\":\"context\",\"tokens\":900}\n{\"type\":\"done\",\"stopReason\":\"tool_use\"}\n"},
        {"anthropic search results give sources", ApiFormat::anthropic,
         sse({R"({"type":"content_block_start","index":0,"content_block":{"type":"web_search_tool_result","content":[{"url":"u1","title":"T1"},{"title":"no url"},{"url":"u2"},{"url":"u3","title":""}]}})",
              R"({"type":"content_block_start","index":1,"content_block":{"type":"web_search_tool_result","content":[{"title":"x"}]}})",
              R"({"type":"content_block_start","index":2,"content_block":{"type":"redacted_thinking","data":"d"}})",
              R"({"type":"message_stop"})"}),
         "{\"type\":\"server\",\"block\":{\"content\":[{\"title\":\"T1\",\"url\":\"u1\"},{\"title\":\"no url\"},{\"url\":\"u2\"},{\"title\":\"\",\"url\":\"u3\"}],\"type\":\"web_search_tool_result\"}}\n"
         "{\"type\":\"sources\",\"items\":[{\"title\":\"T1\",\"url\":\"u1\"},{\"title\":\"u2\",\"url\":\"u2\"},{\"title\":\"\",\"url\":\"u3\"}]}\n"
         "{\"type\":\"server\",\"block\":{\"content\":[{\"title\":\"x\"}],\"type\":\"web_search_tool_result\"}}\n"
         "{\"type\":\"server\",\"block\":{\"data\":\"d\",\"type\":\"redacted_thinking\"}}\n{\"type\":\"done\",\"stopReason\":null}\n"},
        {"anthropic event name used without a type; pings and unknown types ignored", ApiFormat::anthropic,
         named("ping", "{}") + named("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"x"}})") + sse({"", R"({"type":"mystery"})"})
             + named("message_stop", "{}"),
         "{\"type\":\"delta\",\"text\":\"x\"}\n{\"type\":\"done\",\"stopReason\":null}\n"},
        {"anthropic error event", ApiFormat::anthropic,
         sse({R"({"type":"error","error":{"type":"overloaded_error","message":"  Overloaded  "}})", R"({"type":"message_stop"})"}),
         "{\"type\":\"error\",\"message\":\"Провайдер прервал ответ: Overloaded\"}\n"},
        {"anthropic stream ending early with a stop reason", ApiFormat::anthropic,
         sse({R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})",
              R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"}),
         "{\"type\":\"delta\",\"text\":\"a\"}\n{\"type\":\"done\",\"stopReason\":\"max_tokens\"}\n"},
        {"anthropic stream ending early without one", ApiFormat::anthropic,
         sse({R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"T"}})"}),
         "{\"type\":\"error\",\"message\":\"Ответ оборвался: провайдер закрыл соединение раньше конца ответа\"}\n"},
        {"anthropic counts must be non-negative integers", ApiFormat::anthropic,
         sse({R"({"type":"message_start","message":{"usage":{"input_tokens":5.0,"output_tokens":-1}}})",
              R"({"type":"message_delta","usage":{"input_tokens":2,"cache_read_input_tokens":-4}})",
              R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"i"}})", R"({"type":"message_stop"})"}),
         "{\"type\":\"delta\",\"text\":\"i\"}\n{\"type\":\"usage\",\"input\":2,\"output\":0}\n{\"type\":\"done\",\"stopReason\":null}\n"},
        {"openai tool calls out of order", ApiFormat::openai,
         sse({R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"B","arguments":"{}"}}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"A","arguments":"{\"x\""}}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})",
              R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
              "[DONE]"}),
         "{\"type\":\"toolUse\",\"id\":\"call_0\",\"name\":\"A\",\"input\":{\"x\":1}}\n{\"type\":\"toolUse\",\"id\":\"b\",\"name\":\"B\",\"input\":{}}\n"
         "{\"type\":\"usage\",\"input\":3,\"output\":4}\n{\"type\":\"done\",\"stopReason\":\"tool_calls\"}\n"},
        {"openai nameless call dropped, huge index kept as a key", ApiFormat::openai,
         sse({R"({"choices":[{"delta":{"tool_calls":[{"index":9223372036854775808,"id":"h","function":{"name":"H","arguments":{"k":true}}},{"id":"nameless"}]}}]})",
              " [DONE] "}),
         "{\"type\":\"toolUse\",\"id\":\"h\",\"name\":\"H\",\"input\":{\"k\":true}}\n{\"type\":\"done\",\"stopReason\":null}\n"},
        {"openai reasoning and content parts", ApiFormat::openai,
         sse({R"({"choices":[{"delta":{"reasoning_content":"r1","reasoning":"r2","content":"c"}}]})",
              R"({"choices":[{"delta":{"reasoning":"r3","content":[{"type":"thinking","thinking":["a",{"text":"b"}]},{"type":"text","text":"t"},{"type":"image"}]}}]})",
              R"({"choices":[{"delta":{},"finish_reason":""}],"x_groq":{"usage":{"prompt_tokens":8,"completion_tokens":9}}})", "[DONE]",
              R"({"choices":[{"delta":{"content":"late"}}]})"}),
         "{\"type\":\"reasoning\",\"text\":\"r1\"}\n{\"type\":\"delta\",\"text\":\"c\"}\n{\"type\":\"reasoning\",\"text\":\"r3\"}\n"
         "{\"type\":\"reasoning\",\"text\":\"ab\"}\n{\"type\":\"delta\",\"text\":\"t\"}\n{\"type\":\"usage\",\"input\":8,\"output\":9}\n"
         "{\"type\":\"done\",\"stopReason\":\"\"}\n"},
        {"openai stream without [DONE] after a finish reason", ApiFormat::openai,
         sse({R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2}})"}),
         "{\"type\":\"delta\",\"text\":\"a\"}\n{\"type\":\"usage\",\"input\":1,\"output\":2}\n{\"type\":\"done\",\"stopReason\":\"stop\"}\n"},
        {"openai stream without any finish reason", ApiFormat::openai,
         sse({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x","function":{"name":"X"}}]}}]})"}),
         "{\"type\":\"error\",\"message\":\"Ответ оборвался: провайдер закрыл соединение раньше конца ответа\"}\n"},
        {"openai error chunk", ApiFormat::openai, sse({R"({"error":{"message":"quota"}})", R"({"choices":[{"delta":{"content":"x"}}]})"}),
         "{\"type\":\"error\",\"message\":\"Провайдер прервал ответ: quota\"}\n"},
        {"openai last event without its closing blank line", ApiFormat::openai, sse({R"({"choices":[{"delta":{"content":"a"}}]})"}) + "data: [DONE]",
         "{\"type\":\"delta\",\"text\":\"a\"}\n{\"type\":\"done\",\"stopReason\":null}\n"},
        // Text deltas have a quick reader of their own; these shapes must read exactly as a
        // whole document would.
        {"anthropic text deltas in unusual shapes", ApiFormat::anthropic,
         sse({R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a","text":"b"}})",
              R"({"type":"x","type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"r"}})",
              R"({"type":"content_block_delta","delta":{"text":"skip"},"delta":{"type":"text_delta","text":"c"}})",
              R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"gone"},"delta":null})",
              R"({"type":"content_block_delta","index":0,"meta":{"deep":[1,{"x":2}]},"delta":{"type":"text_delta","text":"d","extra":{"k":[]}}})",
              R"({"type":"content_block_delta","delta":{"type":5,"text":"no type"}})",
              R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})",
              // the event decoder has already replaced the invalid byte
              "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"bad \xff\"}}",
              R"("content_block_delta")", R"({"type":"message_stop"})"}),
         "{\"type\":\"delta\",\"text\":\"b\"}\n{\"type\":\"reasoning\",\"text\":\"r\"}\n{\"type\":\"delta\",\"text\":\"c\"}\n"
         "{\"type\":\"delta\",\"text\":\"d\"}\n{\"type\":\"delta\",\"text\":\"bad \uFFFD\"}\n"
         "{\"type\":\"done\",\"stopReason\":null}\n"},
        {"anthropic event name stands in for a type that is not text", ApiFormat::anthropic,
         named("content_block_delta", R"({"type":7,"delta":{"type":"text_delta","text":"n"}})") + named("message_stop", "{}"),
         "{\"type\":\"delta\",\"text\":\"n\"}\n{\"type\":\"done\",\"stopReason\":null}\n"},
        {"blank data is passed over", ApiFormat::openai, sse({"  ", R"({"choices":[{"delta":{"content":"ok"}}]})", "[DONE]"}),
         "{\"type\":\"delta\",\"text\":\"ok\"}\n{\"type\":\"done\",\"stopReason\":null}\n"},
    };
    for (const auto& row : cases) {
        // The rows share one EXPECT line, so without the name a failure would not say which case
        // broke.
        SCOPED_TRACE(row.name);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
        EXPECT_EQ(read_stream(row.format, row.body), row.expected);
    }
}

// Data that cannot be read ends the answer: skipping it would lose the text it carried and
// still end with done.
TEST(StreamState, UnreadableDataEndsTheAnswer)
{
    const std::string broken = "Ответ прерван: провайдер прислал часть ответа, которую не удалось прочитать";
    // Builds the whole expected output: the text that arrived before the bad event is kept, then
    // comes one error and no done, although the bodies go on to [DONE] or message_stop. The
    // message goes through stream_event_text so that quotes inside the detail are escaped as in
    // the real output.
    auto failure = [&](std::string detail) {
        return "{\"type\":\"delta\",\"text\":\"a\"}\n" + stream_event_text(event::Failure{broken + detail}) + "\n";
    };
    // Both openers give the same delta "a", so one failure() text serves both formats.
    const std::string first_openai = R"({"choices":[{"delta":{"content":"a"}}]})";
    const std::string first_anthropic = R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})";
    // The detail quotes the bad data in brackets, cut to 200 characters and an ellipsis: 300
    // opening brackets show as 200. Those brackets are balanced, so depth alone makes them
    // unreadable. {"choices":[]} followed by x shows that a valid beginning is not enough, and the
    // cut-off text delta shows that its partial "b" must not be given out as answer text. Data
    // that is HTML is reported with no detail.
    const StreamCase cases[] = {
        {"openai text", ApiFormat::openai, sse({first_openai, "not json", "[DONE]"}), failure(" (not json)")},
        {"openai trailing garbage", ApiFormat::openai, sse({first_openai, R"({"choices":[]} x)", "[DONE]"}),
         failure(R"( ({"choices":[]} x))")},
        {"openai nested too deep", ApiFormat::openai, sse({first_openai, std::string(300, '[') + std::string(300, ']'), "[DONE]"}),
         failure(" (" + std::string(200, '[') + "…)")},
        {"anthropic text delta cut short", ApiFormat::anthropic,
         sse({first_anthropic, R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"b)", R"({"type":"message_stop"})"}),
         failure(R"( ({"type":"content_block_delta","delta":{"type":"text_delta","text":"b))")},
        {"anthropic HTML shows no detail", ApiFormat::anthropic, sse({first_anthropic, "<html>", R"({"type":"message_stop"})"}),
         failure("")},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Goes through the same path as ordinary streams, so this also checks that finish() and
        // early_close() add no second ending after the error.
        EXPECT_EQ(read_stream(row.format, row.body), row.expected);
    }
}

// A \u escape of half a surrogate pair, which a server that slices UTF-16 text writes, is
// joined with the other half from the next piece of the same text; a half that gets no partner
// becomes U+FFFD where it stood. Nothing else of the text is lost.
TEST(StreamState, JoinsHalvesOfSurrogatePairs)
{
    auto delta = [](std::string_view text) { return R"({"choices":[{"delta":{"content":")" + std::string(text) + "\"}}]}"; };
    // Reasoning and answer text have separate builders because a waiting half belongs to its own
    // kind of text. A high half in reasoning followed by a low half in the answer must give two
    // U+FFFD, one in each, and the reasoning one has to be written before the answer text.
    auto thinking = [](std::string_view text) {
        return R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":")" + std::string(text) + "\"}}";
    };
    auto text_delta = [](std::string_view text) {
        return R"({"type":"content_block_delta","delta":{"type":"text_delta","text":")" + std::string(text) + "\"}}";
    };
    // The ending of an answer that gave no stop reason. The row with a broken end spells out its
    // error instead.
    const std::string done = "{\"type\":\"done\",\"stopReason\":null}\n";
    const StreamCase cases[] = {
        {"pair across two chunks", ApiFormat::openai, sse({delta(R"(a\ud83d)"), delta(R"(\ude00b)"), "[DONE]"}),
         "{\"type\":\"delta\",\"text\":\"a\"}\n{\"type\":\"delta\",\"text\":\"😀b\"}\n" + done},
        {"a chunk that is only half a pair", ApiFormat::openai, sse({delta(R"(\uD83D)"), delta(R"(\uDE00)"), "[DONE]"}),
         "{\"type\":\"delta\",\"text\":\"😀\"}\n" + done},
        {"high half followed by other text", ApiFormat::openai, sse({delta(R"(a\ud83d)"), delta("b"), "[DONE]"}),
         "{\"type\":\"delta\",\"text\":\"a\"}\n{\"type\":\"delta\",\"text\":\"\uFFFDb\"}\n" + done},
        {"high half at the end of the answer", ApiFormat::openai, sse({delta(R"(a\ud83d)"), "[DONE]"}),
         "{\"type\":\"delta\",\"text\":\"a\"}\n{\"type\":\"delta\",\"text\":\"\uFFFD\"}\n" + done},
        {"high half before a broken end", ApiFormat::openai, sse({delta(R"(a\ud83d)")}),
         "{\"type\":\"delta\",\"text\":\"a\"}\n{\"type\":\"delta\",\"text\":\"\uFFFD\"}\n"
         "{\"type\":\"error\",\"message\":\"Ответ оборвался: провайдер закрыл соединение раньше конца ответа\"}\n"},
        {"low half alone and halves inside one piece", ApiFormat::openai,
         sse({delta(R"(\ude00a\ud83d\ud83d\ude00\ude00)"), "[DONE]"}),
         "{\"type\":\"delta\",\"text\":\"\uFFFDa\uFFFD😀\uFFFD\"}\n" + done},
        {"halves of reasoning and answer text are not joined", ApiFormat::anthropic,
         sse({thinking(R"(r\ud83d)"), text_delta(R"(\ude00x)"), R"({"type":"message_stop"})"}),
         "{\"type\":\"reasoning\",\"text\":\"r\"}\n{\"type\":\"reasoning\",\"text\":\"\uFFFD\"}\n"
         "{\"type\":\"delta\",\"text\":\"\uFFFDx\"}\n" + done},
        {"the marker character itself passes untouched", ApiFormat::anthropic,
         sse({text_delta("\uFDD0 \\ufdd0 \\uFDD0d83d \\\\ud83d \\ud83d"), text_delta(R"(\ude00)"), R"({"type":"message_stop"})"}),
         "{\"type\":\"delta\",\"text\":\"\uFDD0 \uFDD0 \uFDD0d83d \\\\ud83d \"}\n{\"type\":\"delta\",\"text\":\"😀\"}\n" + done},
        {"halves elsewhere become U+FFFD", ApiFormat::anthropic,
         sse({R"({"type":"content_block_start","index":0,"content_block":{"type":"web_search_tool_result","content":[{"url":"u","title":"t\ud83d"}]}})",
              R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"i\udc00","name":"N","input":{"k\ud83d":"v\ude00"}}})",
              R"({"type":"content_block_stop","index":1})", R"({"type":"error","error":{"message":"bad \ud83d"}})"}),
         "{\"type\":\"server\",\"block\":{\"content\":[{\"title\":\"t\uFFFD\",\"url\":\"u\"}],\"type\":\"web_search_tool_result\"}}\n"
         "{\"type\":\"sources\",\"items\":[{\"title\":\"t\uFFFD\",\"url\":\"u\"}]}\n"
         "{\"type\":\"toolUse\",\"id\":\"i\uFFFD\",\"name\":\"N\",\"input\":{\"k\uFFFD\":\"v\uFFFD\"}}\n"
         "{\"type\":\"error\",\"message\":\"Провайдер прервал ответ: bad \uFFFD\"}\n"},
        {"tool input halves from two pieces", ApiFormat::anthropic,
         sse({R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"N","input":{}}})",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"k\":\"\ud83d"}})",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"\ude00\"}"}})",
              R"({"type":"content_block_stop","index":0})", R"({"type":"message_stop"})"}),
         "{\"type\":\"toolUse\",\"id\":\"t\",\"name\":\"N\",\"input\":{\"k\":\"😀\"}}\n" + done},
    };
    // Both formats run through the same loop, since waiting for a partner half has to work alike
    // for each.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_stream(row.format, row.body), row.expected);
    }

    // A whole reply has nothing to wait for: a lone half is replaced in its own text.
    EXPECT_EQ(read_whole(ApiFormat::openai, R"({"choices":[{"message":{"content":"a\ud83d"},"finish_reason":"stop"}]})"),
              "{\"type\":\"delta\",\"text\":\"a\uFFFD\"}\n{\"type\":\"done\",\"stopReason\":\"stop\"}\n");
}

// A whole reply must give the same kinds of events as a stream: content in its own order, then
// usage, then done. Here the signature follows its reasoning, and the sources follow the server
// block they were taken from.
TEST(StreamState, ReadsWholeReplies)
{
    // Tool input that is not an object, such as [1], becomes {}, a content block without a type is
    // skipped, and a source without a title takes its URL as title. A stop reason with empty
    // content is a valid answer, but having neither is an error. An error may be an object with a
    // message or a plain string. Text that is not JSON and text nested too deep give the same
    // message, without quoting the data. Line breaks inside these documents are harmless because
    // no event framing is involved.
    const StreamCase cases[] = {
        {"anthropic reply", ApiFormat::anthropic,
         R"({"type":"message","content":[{"type":"thinking","thinking":"r","signature":"s"},{"type":"text","text":"Hi"},
             {"type":"tool_use","id":"t","name":"T","input":[1]},{"type":"web_search_tool_result","content":[{"url":"u"}]},{"text":"no type"}],
             "stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":2}})",
         "{\"type\":\"reasoning\",\"text\":\"r\"}\n{\"type\":\"signature\",\"signature\":\"s\"}\n{\"type\":\"delta\",\"text\":\"Hi\"}\n"
         "{\"type\":\"toolUse\",\"id\":\"t\",\"name\":\"T\",\"input\":{}}\n"
         "{\"type\":\"server\",\"block\":{\"content\":[{\"url\":\"u\"}],\"type\":\"web_search_tool_result\"}}\n"
         "{\"type\":\"sources\",\"items\":[{\"title\":\"u\",\"url\":\"u\"}]}\n{\"type\":\"usage\",\"input\":1,\"output\":2}\n"
         "{\"type\":\"done\",\"stopReason\":\"end_turn\"}\n"},
        {"anthropic error reply", ApiFormat::anthropic, R"({"type":"error","error":{"message":"bad"}})",
         "{\"type\":\"error\",\"message\":\"Провайдер прервал ответ: bad\"}\n"},
        {"anthropic stop reason only", ApiFormat::anthropic, R"({"content":[],"stop_reason":"end_turn"})",
         "{\"type\":\"done\",\"stopReason\":\"end_turn\"}\n"},
        {"anthropic neither content nor stop reason", ApiFormat::anthropic, R"({"content":[]})",
         "{\"type\":\"error\",\"message\":\"Провайдер прислал непонятный ответ — проверьте адрес API\"}\n"},
        {"openai reply with tool calls", ApiFormat::openai,
         R"({"choices":[{"message":{"content":"c","tool_calls":[{"id":"q","function":{"name":"Q","arguments":"{\"a\":1}"}}]},"finish_reason":"tool_calls"}],
             "usage":{"prompt_tokens":5,"completion_tokens":6}})",
         "{\"type\":\"delta\",\"text\":\"c\"}\n{\"type\":\"toolUse\",\"id\":\"q\",\"name\":\"Q\",\"input\":{\"a\":1}}\n"
         "{\"type\":\"usage\",\"input\":5,\"output\":6}\n{\"type\":\"done\",\"stopReason\":\"tool_calls\"}\n"},
        {"openai error reply", ApiFormat::openai, R"({"error":"nope"})", "{\"type\":\"error\",\"message\":\"Провайдер прервал ответ: nope\"}\n"},
        {"not JSON", ApiFormat::openai, "<html>", "{\"type\":\"error\",\"message\":\"Провайдер прислал непонятный ответ — проверьте адрес API\"}\n"},
        {"nested too deep", ApiFormat::anthropic, std::string(1000, '[') + std::string(1000, ']'),
         "{\"type\":\"error\",\"message\":\"Провайдер прислал непонятный ответ — проверьте адрес API\"}\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The expected text ends in done or an error for each row, which comes from the parse
        // itself, as read_whole adds no closing step.
        EXPECT_EQ(read_whole(row.format, row.body), row.expected);
    }
}

// Calls the state directly, because read_stream stops at finished() and would hide events given
// after the end. Both ways of ending are tried: a failure from the caller and a normal done.
TEST(StreamState, NothingFollowsTheEnd)
{
    StreamState state(ApiFormat::anthropic);
    // The failure itself is the single event, and it ends the answer, so the calls below must all
    // come back empty.
    EXPECT_EQ(state.fail("x").size(), 1u);
    // On a state still running, this event would give done, and a failed answer would then look
    // complete.
    EXPECT_TRUE(state.on_sse_event(SseEvent{std::nullopt, R"({"type":"message_stop"})"}).empty());
    EXPECT_TRUE(state.early_close().empty());
    // The object has neither content nor a stop reason, which counts as an error for a reply read
    // by a fresh state. After the end even that is not reported.
    EXPECT_TRUE(parse_full_response(state, Json::object()).empty());

    StreamState done(ApiFormat::openai);
    // Exactly one event: with no counts seen, done comes without a usage event before it.
    EXPECT_EQ(done.on_sse_event(SseEvent{std::nullopt, "[DONE]"}).size(), 1u);
    // An error that arrives after done must not turn a finished answer into a failed one.
    EXPECT_TRUE(done.on_sse_event(SseEvent{std::nullopt, R"({"error":"late"})"}).empty());
}

// Fixes the written form that the other tests compare against, so a change of field or key order
// here would break their expected strings as well.
TEST(StreamEvent, WritesTypeFirst)
{
    // The input is built with b before a and d before c to show that keys are sorted at both
    // levels, while id, name and input keep the event's own order after type.
    EXPECT_EQ(stream_event_text(event::ToolUse{"i", "n", Json{{"b", 1}, {"a", Json{{"d", 2}, {"c", 3}}}}}),
              R"({"type":"toolUse","id":"i","name":"n","input":{"a":{"c":3,"d":2},"b":1}})");
    // A missing stop reason is written as null, not left out, so a reader can tell it from an
    // empty one.
    EXPECT_EQ(stream_event_text(event::Done{}), R"({"type":"done","stopReason":null})");
    // No stream or reply in the tables above yields this event, so its written form is checked
    // only here.
    EXPECT_EQ(stream_event_text(event::Recast{"x"}), R"({"type":"recast","text":"x"})");
    // The byte ff cannot occur in UTF-8. It is replaced by U+FFFD, the bytes ef bf bd, so the line
    // stays valid JSON text and the rest of the message is kept.
    EXPECT_EQ(stream_event_text(event::Failure{"bad \xff"}), "{\"type\":\"error\",\"message\":\"bad \xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace kavra::llm
