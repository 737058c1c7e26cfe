/*
 * Compares the JSON that build_request_body makes from a conversation, a format, a model name and
 * ChatOptions with exact expected text. Whole bodies are checked against golden files and
 * literals, single keys and message lists against tables. Bodies are written by dump_compact
 * first, so key order and number spelling count too. The golden and message tests build from a
 * kept conversation and from a moved one, and both must give the same text. The last tests cover
 * temperature_value on its own and the reading of ChatOptions from JSON.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/json.hpp"
#include "llm/chat_options.hpp"
#include "llm/request_body.hpp"

namespace kavra::llm {
namespace {

std::string golden_path(const std::string& name)
{
    return std::string(KAVRA_TEST_SOURCE_DIR) + "/llm/golden/" + name + ".json";
}

// The golden files hold the exact compact body followed by one line feed. Setting
// KAVRA_WRITE_GOLDEN rewrites them from the current output (review the diff before committing).
std::string golden(const std::string& name, const std::string& actual)
{
    // Being set is enough: KAVRA_WRITE_GOLDEN=0 rewrites the files as well. The current output is
    // returned, so the comparison with the golden file cannot fail in this mode.
    if (std::getenv("KAVRA_WRITE_GOLDEN")) {
        // The temporary stream is closed at the end of the statement, which flushes the file.
        // Binary mode keeps the line feed from turning into CR LF on Windows.
        std::ofstream(golden_path(name), std::ios::binary) << actual << '\n';
        return actual;
    }
    // A file that cannot be opened gives an empty string, so a case without its golden file fails
    // in the comparison instead of passing unnoticed.
    std::ifstream in(golden_path(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    // One line feed is removed, not all trailing white space, so a second one in the file shows up
    // as a difference.
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

Conversation hi()
{
    return Conversation{{LlmMessage{Role::user, {Text{"Hi"}}}}, "S"};
}

// A call and its answer, tied together by the id t1. The second text of Thinking is its signature;
// the last field of ToolResult marks an error.
std::vector<LlmMessage> tool_turn()
{
    return {LlmMessage{Role::assistant, {Thinking{"why", "s"}, ToolUse{"t1", "Read", Json{{"path", "a"}}}}},
            LlmMessage{Role::user, {ToolResult{"t1", "ok", false}}}};
}

// Lets a table row build its options in place and name just the fields that differ from the
// defaults.
ChatOptions options_with(std::function<void(ChatOptions&)> edit)
{
    ChatOptions o;
    edit(o);
    return o;
}

const Image kPng{"iVBORw0KGgo=", "image/png"};

// The name is both the trace label and the stem of the golden file, so renaming a case means
// renaming its file, and two cases with one name would share a file.
struct GoldenCase {
    const char* name;
    Conversation conversation;
    ApiFormat format;
    ChatOptions options;
};

TEST(RequestBody, MatchesGoldenBodies)
{
    ToolSpec read{"Read", "Reads a file", Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}};
    const GoldenCase cases[] = {
        {"anthropic_reasoning", hi(), ApiFormat::anthropic, options_with([](ChatOptions& o) {
             o.max_tokens = 1000;
             o.reasoning = true;
             o.temperature = 0.7f;
         })},
        {"openai_reasoning_temperature", hi(), ApiFormat::openai, options_with([](ChatOptions& o) {
             o.temperature = 1.5f;
             o.reasoning = true;
         })},
        {"anthropic_tool_turn", Conversation{tool_turn(), std::nullopt}, ApiFormat::anthropic, {}},
        {"openai_tool_turn", Conversation{tool_turn(), std::nullopt}, ApiFormat::openai, {}},
        {"anthropic_tools_choice_none", hi(), ApiFormat::anthropic, options_with([&](ChatOptions& o) {
             // Capturing read by reference is enough, because options_with calls the function
             // before it returns and does not keep it.
             o.tools = {read};
             o.server_tools = {web_search_tool(), web_fetch_tool()};
             o.tool_choice_none = true;
             o.temperature = 0.7f;
         })},
        {"openai_tools_choice_none", hi(), ApiFormat::openai, options_with([&](ChatOptions& o) {
             o.tools = {read};
             o.server_tools = {web_search_tool()};
             o.tool_choice_none = true;
             o.max_tokens = 300;
         })},
        {"anthropic_screenshot_result",
         Conversation{{LlmMessage{Role::user, {ToolResult{"c1", "shot", true}, Text{"Снимок к результату вызова c1:"}, kPng}}},
                      std::nullopt},
         ApiFormat::anthropic, {}},
        {"openai_screenshot_result",
         Conversation{{LlmMessage{Role::user, {ToolResult{"c1", "shot", true}, Text{"Снимок к результату вызова c1:"}, kPng}}},
                      std::nullopt},
         ApiFormat::openai, {}},
        {"anthropic_server_blocks",
         Conversation{{LlmMessage{Role::user, {Text{"find"}}},
                       LlmMessage{Role::assistant,
                                  {Server{Json{{"type", "server_tool_use"}, {"id", "s1"}, {"name", "web_search"}, {"input", {{"query", "q"}}}}},
                                   Text{"Found "}, Text{"it.  \n"}}}},
                      ""},
         ApiFormat::anthropic, {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string actual = dump_compact(build_request_body(row.conversation, row.format, "m", row.options));
        EXPECT_EQ(actual, golden(row.name, actual));
        // The row is const, so a copy is made to be moved from. Its body is compared with the
        // first one rather than with the file, which shows a difference between the two ways of
        // building directly.
        Conversation given_up = row.conversation;
        EXPECT_EQ(dump_compact(build_request_body(std::move(given_up), row.format, "m", row.options)), actual);
    }
}

TEST(RequestBody, WritesTheDocumentedExamplesExactly)
{
    ChatOptions anthropic_options;
    anthropic_options.max_tokens = 1000;
    anthropic_options.reasoning = true;
    anthropic_options.temperature = 0.7f;
    // Reasoning turns on a thinking budget of 4096 tokens, which the limit of 1000 could not hold,
    // so max_tokens goes up to 5120, that is 4096 + 1024. The temperature of 0.7 is left out
    // because reasoning is on.
    EXPECT_EQ(dump_compact(build_request_body(hi(), ApiFormat::anthropic, "m", anthropic_options)),
              R"({"max_tokens":5120,"messages":[{"content":"Hi","role":"user"}],"model":"m","stream":true,"system":"S","thinking":{"budget_tokens":4096,"type":"enabled"}})");

    ChatOptions openai_options;
    openai_options.temperature = 1.5f;
    openai_options.reasoning = true;
    // In this format the system text becomes the first message instead of a key of its own.
    // Reasoning adds nothing to the body, and the temperature of 1.5 stays.
    EXPECT_EQ(dump_compact(build_request_body(hi(), ApiFormat::openai, "m", openai_options)),
              R"({"messages":[{"content":"S","role":"system"},{"content":"Hi","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true},"temperature":1.5})");

    const Conversation turn{tool_turn(), std::nullopt};
    EXPECT_EQ(dump_compact(build_request_body(turn, ApiFormat::anthropic, "m", {})["messages"]),
              R"([{"content":[{"signature":"s","thinking":"why","type":"thinking"},{"id":"t1","input":{"path":"a"},"name":"Read","type":"tool_use"}],"role":"assistant"},{"content":[{"content":"ok","tool_use_id":"t1","type":"tool_result"}],"role":"user"}])");
    // The thinking block is dropped here. With no text left the content is null, the call's input
    // is sent as a string of JSON rather than an object, and the result becomes a message of its
    // own with the role tool.
    EXPECT_EQ(dump_compact(build_request_body(turn, ApiFormat::openai, "m", {})["messages"]),
              R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a\"}","name":"Read"},"id":"t1","type":"function"}]},{"content":"ok","role":"tool","tool_call_id":"t1"}])");
}

// One key of the body under one change to the default options. An expected value of nullptr means
// the key must be missing, which is not the same as a key holding null.
struct TopLevelCase {
    const char* name;
    ApiFormat format;
    std::function<void(ChatOptions&)> edit;
    const char* key;
    const char* expected;  // compact JSON of the key's value; nullptr: the key is absent
};

// Rows that share a setting show where the formats part: a default max_tokens, thinking and server
// tools go to anthropic alone. A request for no tool choice has no effect while there are no
// tools, since neither key is written then.
TEST(RequestBody, TopLevelKeys)
{
    // Temperatures are rounded to three decimals with halves going away from zero: 0.0625 is exact
    // in binary and gives 0.063, while 0.1235f is stored slightly below 0.1235 and gives 0.123.
    // The rounding also makes 0.7f, stored as about 0.69999999, come out as 0.7. For anthropic the
    // value is then held within 0 to 1, so 1.5 becomes 1.0 and -0.2 becomes 0.0.
    const TopLevelCase cases[] = {
        {"default max_tokens", ApiFormat::anthropic, [](ChatOptions&) {}, "max_tokens", "8192"},
        {"default max_tokens with reasoning", ApiFormat::anthropic, [](ChatOptions& o) { o.reasoning = true; }, "max_tokens", "8192"},
        {"small limit raised for reasoning", ApiFormat::anthropic,
         [](ChatOptions& o) {
             o.max_tokens = 1000;
             o.reasoning = true;
         },
         "max_tokens", "5120"},
        {"large limit kept with reasoning", ApiFormat::anthropic,
         [](ChatOptions& o) {
             // 6000 is already above the 5120 that reasoning asks for, so it stays as given.
             o.max_tokens = 6000;
             o.reasoning = true;
         },
         "max_tokens", "6000"},
        {"small limit without reasoning", ApiFormat::anthropic, [](ChatOptions& o) { o.max_tokens = 1000; }, "max_tokens", "1000"},
        {"openai sends no default limit", ApiFormat::openai, [](ChatOptions&) {}, "max_tokens", nullptr},
        {"openai sends a given limit", ApiFormat::openai, [](ChatOptions& o) { o.max_tokens = 77; }, "max_tokens", "77"},
        {"0.7 stays 0.7 (anthropic)", ApiFormat::anthropic, [](ChatOptions& o) { o.temperature = 0.7f; }, "temperature", "0.7"},
        {"0.7 stays 0.7 (openai)", ApiFormat::openai, [](ChatOptions& o) { o.temperature = 0.7f; }, "temperature", "0.7"},
        {"1.5 limited to 1.0", ApiFormat::anthropic, [](ChatOptions& o) { o.temperature = 1.5f; }, "temperature", "1.0"},
        {"1.5 kept for openai", ApiFormat::openai, [](ChatOptions& o) { o.temperature = 1.5f; }, "temperature", "1.5"},
        {"-0.2 limited to 0.0", ApiFormat::anthropic, [](ChatOptions& o) { o.temperature = -0.2f; }, "temperature", "0.0"},
        {"an exact half rounds up", ApiFormat::openai, [](ChatOptions& o) { o.temperature = 0.0625f; }, "temperature", "0.063"},
        {"a negative half rounds down", ApiFormat::openai, [](ChatOptions& o) { o.temperature = -0.0625f; }, "temperature", "-0.063"},
        {"the single-precision value is rounded", ApiFormat::openai, [](ChatOptions& o) { o.temperature = 0.1235f; }, "temperature", "0.123"},
        {"reasoning drops the temperature", ApiFormat::anthropic,
         [](ChatOptions& o) {
             // The drop belongs to the anthropic format; openai keeps its temperature with
             // reasoning on.
             o.temperature = 0.5f;
             o.reasoning = true;
         },
         "temperature", nullptr},
        {"no thinking without reasoning", ApiFormat::anthropic, [](ChatOptions&) {}, "thinking", nullptr},
        {"openai never sends thinking", ApiFormat::openai, [](ChatOptions& o) { o.reasoning = true; }, "thinking", nullptr},
        {"tool choice without tools: no tools", ApiFormat::anthropic, [](ChatOptions& o) { o.tool_choice_none = true; }, "tools", nullptr},
        {"tool choice without tools: no choice", ApiFormat::anthropic, [](ChatOptions& o) { o.tool_choice_none = true; }, "tool_choice", nullptr},
        {"tool choice without tools (openai)", ApiFormat::openai, [](ChatOptions& o) { o.tool_choice_none = true; }, "tool_choice", nullptr},
        {"server tools alone are the anthropic tools", ApiFormat::anthropic,
         [](ChatOptions& o) { o.server_tools = {web_search_tool()}; }, "tools",
         R"([{"max_uses":5,"name":"web_search","type":"web_search_20250305"}])"},
        {"server tools never reach openai", ApiFormat::openai, [](ChatOptions& o) { o.server_tools = {web_search_tool()}; }, "tools", nullptr},
        {"no system text, no system key", ApiFormat::anthropic, [](ChatOptions&) {}, "system", nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ChatOptions options;
        row.edit(options);
        // The system text is nullopt, not an empty string: this is what leaves the system key out
        // in the last row.
        Conversation conversation{{LlmMessage{Role::user, {Text{"Hi"}}}}, std::nullopt};
        const Json body = build_request_body(conversation, row.format, "m", options);
        if (!row.expected) {
            EXPECT_FALSE(body.contains(row.key)) << dump_compact(body);
        } else {
            // The fatal check ends the test when the key is missing, so the lookup below works on
            // a key that exists.
            ASSERT_TRUE(body.contains(row.key)) << dump_compact(body);
            EXPECT_EQ(dump_compact(body[row.key]), row.expected);
        }
    }
}

struct MessageCase {
    const char* name;
    std::vector<LlmMessage> messages;
    const char* anthropic;  // compact "messages"
    const char* openai;     // compact "messages"
};

// A message whose content is one text is written as a plain string, otherwise as a list of blocks.
// For anthropic, tool results move to the front of a user message and the texts beside them are
// joined by a blank line, while assistant blocks keep their order. Unsigned thinking is left out.
// White space at the end of the text is cut just where an assistant message closes the
// conversation. is_error is written when true and omitted when false.
TEST(RequestBody, MessageConversion)
{
    // For openai a tool result becomes a separate message ahead of the user's remaining content,
    // and its error flag is lost. Thinking, server blocks and images in assistant messages are
    // dropped, and the texts are joined by a blank line. An assistant message that held nothing
    // but thinking disappears, whereas a user message without blocks stays with empty content.
    const MessageCase cases[] = {
        {"last assistant text loses trailing white space",
         {LlmMessage{Role::user, {Text{"q"}}}, LlmMessage{Role::assistant, {Text{"Hello \n"}}}},
         R"([{"content":"q","role":"user"},{"content":"Hello","role":"assistant"}])",
         R"([{"content":"q","role":"user"},{"content":"Hello \n","role":"assistant"}])"},
        {"an earlier assistant text keeps it",
         {LlmMessage{Role::assistant, {Text{"Hello \n"}}}, LlmMessage{Role::user, {Text{"q"}}}},
         R"([{"content":"Hello \n","role":"assistant"},{"content":"q","role":"user"}])",
         R"([{"content":"Hello \n","role":"assistant"},{"content":"q","role":"user"}])"},
        {"unsigned thinking between texts",
         {LlmMessage{Role::assistant, {Text{"a"}, Thinking{"t", ""}, Text{"b"}}}, LlmMessage{Role::user, {Text{"q"}}}},
         R"([{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"assistant"},{"content":"q","role":"user"}])",
         R"([{"content":"a\n\nb","role":"assistant"},{"content":"q","role":"user"}])"},
        {"tool result first, texts joined",
         {LlmMessage{Role::user, {Text{"a"}, ToolResult{"t", "r", false}, Text{"b"}}}},
         R"([{"content":[{"content":"r","tool_use_id":"t","type":"tool_result"},{"text":"a\n\nb","type":"text"}],"role":"user"}])",
         R"([{"content":"r","role":"tool","tool_call_id":"t"},{"content":"a\n\nb","role":"user"}])"},
        {"empty text and an image",
         {LlmMessage{Role::user, {Text{""}, kPng}}},
         R"([{"content":[{"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}])",
         R"([{"content":[{"image_url":{"url":"data:image/png;base64,iVBORw0KGgo="},"type":"image_url"}],"role":"user"}])"},
        {"a message without blocks",
         {LlmMessage{Role::user, {}}},
         R"([{"content":"","role":"user"}])",
         R"([{"content":"","role":"user"}])"},
        {"assistant reasoning only",
         {LlmMessage{Role::user, {Text{"q"}}}, LlmMessage{Role::assistant, {Thinking{"t", "sig"}}}},
         R"([{"content":"q","role":"user"},{"content":[{"signature":"sig","thinking":"t","type":"thinking"}],"role":"assistant"}])",
         R"([{"content":"q","role":"user"}])"},
        {"tool results with only blank text",
         {LlmMessage{Role::user, {ToolResult{"t", "r", true}, Text{"  "}}}},
         R"([{"content":[{"content":"r","is_error":true,"tool_use_id":"t","type":"tool_result"}],"role":"user"}])",
         R"([{"content":"r","role":"tool","tool_call_id":"t"}])"},
        {"image after text in a mixed message",
         {LlmMessage{Role::assistant, {Text{"see"}, kPng, ToolUse{"u", "X", Json::object()}, Text{"end "}}}},
         R"([{"content":[{"text":"see","type":"text"},{"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"},{"id":"u","input":{},"name":"X","type":"tool_use"},{"text":"end","type":"text"}],"role":"assistant"}])",
         R"([{"content":"see\n\nend ","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"X"},"id":"u","type":"function"}]}])"},
        {"results between a text and an image",
         {LlmMessage{Role::user, {ToolResult{"t1", "r1", false}, Text{"a"}, ToolResult{"t2", "r2", true}, kPng}}},
         R"([{"content":[{"content":"r1","tool_use_id":"t1","type":"tool_result"},{"content":"r2","is_error":true,"tool_use_id":"t2","type":"tool_result"},{"text":"a","type":"text"},{"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}])",
         R"([{"content":"r1","role":"tool","tool_call_id":"t1"},{"content":"r2","role":"tool","tool_call_id":"t2"},{"content":[{"text":"a","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBORw0KGgo="},"type":"image_url"}],"role":"user"}])"},
        {"reasoning, a call with input and a server block",
         {LlmMessage{Role::assistant,
                     {Thinking{"t", "sig"}, ToolUse{"u", "X", Json{{"a", 1}}},
                      Server{Json{{"type", "server_tool_use"}, {"id", "s1"}, {"input", {{"q", "w"}}}}}, Text{"ok"}}},
          LlmMessage{Role::user, {ToolResult{"u", "done", false}}}},
         R"([{"content":[{"signature":"sig","thinking":"t","type":"thinking"},{"id":"u","input":{"a":1},"name":"X","type":"tool_use"},{"id":"s1","input":{"q":"w"},"type":"server_tool_use"},{"text":"ok","type":"text"}],"role":"assistant"},{"content":[{"content":"done","tool_use_id":"u","type":"tool_result"}],"role":"user"}])",
         R"([{"content":"ok","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"X"},"id":"u","type":"function"}]},{"content":"done","role":"tool","tool_call_id":"u"}])"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const Conversation conversation{row.messages, std::nullopt};
        EXPECT_EQ(dump_compact(build_request_body(conversation, ApiFormat::anthropic, "m", {})["messages"]), row.anthropic);
        EXPECT_EQ(dump_compact(build_request_body(conversation, ApiFormat::openai, "m", {})["messages"]), row.openai);
        // A conversation given up lends its texts and values to the body: the body is the same.
        Conversation given_up = conversation;
        EXPECT_EQ(dump_compact(build_request_body(std::move(given_up), ApiFormat::anthropic, "m", {})["messages"]),
                  row.anthropic);
        // The move above leaves given_up in an unspecified state, so it gets the full conversation
        // again before the second format is built.
        given_up = conversation;
        EXPECT_EQ(dump_compact(build_request_body(std::move(given_up), ApiFormat::openai, "m", {})["messages"]),
                  row.openai);
    }
}

// An empty system text still counts as given: it is sent as an empty string, and for openai as an
// empty first message. Leaving it out takes nullopt.
TEST(RequestBody, EmptySystemTextIsSent)
{
    const Conversation conversation{{LlmMessage{Role::user, {Text{"Hi"}}}}, ""};
    EXPECT_EQ(build_request_body(conversation, ApiFormat::anthropic, "m", {})["system"], "");
    EXPECT_EQ(dump_compact(build_request_body(conversation, ApiFormat::openai, "m", {})["messages"][0]),
              R"({"content":"","role":"system"})");
}

// JSON has no notation for infinity or NaN, so null stands in. Holding the value within 0 to 1 for
// anthropic must not turn NaN into a number.
TEST(RequestBody, NonFiniteTemperatureIsNull)
{
    EXPECT_TRUE(temperature_value(std::numeric_limits<float>::infinity(), ApiFormat::openai).is_null());
    EXPECT_TRUE(temperature_value(std::numeric_limits<float>::quiet_NaN(), ApiFormat::anthropic).is_null());
}

struct OptionsCase {
    const char* name;
    const char* json;
    const char* error;  // nullptr: accepted
};

// Unknown keys are ignored and null counts as not given. maxTokens must be an integer that fits 32
// unsigned bits: 5.0 is refused although it is whole, and 4294967296 is one more than the largest
// value. The messages end with the key at fault, except when the input is not an object and there
// is no key to name.
TEST(ChatOptionsReader, ReadsAndRefuses)
{
    const OptionsCase cases[] = {
        {"all keys", R"({"system":"s","maxTokens":10,"temperature":0.5,"reasoning":true,"webSearch":true,"other":1})", nullptr},
        {"nulls are not given", R"({"system":null,"maxTokens":null,"temperature":null,"reasoning":null})", nullptr},
        {"negative maxTokens", R"({"maxTokens":-1})", "invalid value: integer `-1`, expected u32 (`maxTokens` of struct ChatOptions)"},
        {"fractional maxTokens", R"({"maxTokens":5.0})", "invalid type: floating point `5.0`, expected u32 (`maxTokens` of struct ChatOptions)"},
        {"maxTokens too large", R"({"maxTokens":4294967296})", "invalid value: integer `4294967296`, expected u32 (`maxTokens` of struct ChatOptions)"},
        {"text reasoning", R"({"reasoning":"yes"})", "invalid type: string \"yes\", expected a boolean (`reasoning` of struct ChatOptions)"},
        {"not an object", R"("x")", "invalid type: string \"x\", expected struct ChatOptions"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The table's texts are valid JSON, so the parse result is dereferenced unchecked; a new
        // row with broken JSON would not reach the reader.
        auto options = chat_options_from_json(*parse_json(row.json));
        if (!row.error) {
            // Acceptance is the whole check here; the values that were read are compared after the
            // loop.
            EXPECT_TRUE(options.has_value());
        } else {
            ASSERT_FALSE(options.has_value());
            EXPECT_EQ(options.error().message, row.error);
        }
    }
    auto full = chat_options_from_json(*parse_json(R"({"system":"s","maxTokens":10,"temperature":0.5,"reasoning":true,"webSearch":true})"));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->system, "s");
    EXPECT_EQ(full->max_tokens, 10u);
    // 0.5 has an exact binary form, so comparing for equality needs no tolerance.
    EXPECT_EQ(full->temperature, 0.5f);
    EXPECT_TRUE(full->reasoning);
    EXPECT_TRUE(full->web_search);
}

}  // namespace
}  // namespace kavra::llm
