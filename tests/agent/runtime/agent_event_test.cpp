/*
 * Pins the exact JSON text that agent_event_text writes for an event, and what it does with text
 * that is not valid UTF-8. The table test compares whole strings, then parses them again to check
 * the type against event_type. The second test passes broken bytes both as a plain field and
 * inside a nested block.
 */
#include <gtest/gtest.h>

#include "agent/runtime/agent_event.hpp"

namespace kavra::agent {
namespace {

TEST(AgentEvent, EveryTypeInFieldOrder)
{
    struct Row {
        const char* name;
        AgentEvent event;
        const char* text;
    };
    // The event's own fields keep a fixed order with type first, while the keys of a nested Json
    // come out sorted: type, text, b is written as b, text, type. An End without an error writes
    // null, and one without notes an empty array, so neither field is left out.
    const Row rows[] = {
        {"start", ev::Start{"c1", "m1"}, R"({"type":"start","chatId":"c1","msgId":"m1"})"},
        {"delta", ev::Delta{"c1", "m1", "при\"вет\n"}, R"({"type":"delta","chatId":"c1","msgId":"m1","text":"при\"вет\n"})"},
        {"reasoning", ev::Reasoning{"c1", "m1", "r"}, R"({"type":"reasoning","chatId":"c1","msgId":"m1","text":"r"})"},
        {"recast", ev::Recast{"c1", "m1", "x"}, R"({"type":"recast","chatId":"c1","msgId":"m1","text":"x"})"},
        {"block", ev::Block{"c1", "m1", Json{{"type", "text"}, {"text", "a"}, {"b", 1}}},
         R"({"type":"block","chatId":"c1","msgId":"m1","block":{"b":1,"text":"a","type":"text"}})"},
        {"running", ev::Running{"c1", "m1", "t1"}, R"({"type":"running","chatId":"c1","msgId":"m1","id":"t1"})"},
        {"output", ev::Output{"c1", "m1", "t1", "line\t"},
         R"({"type":"output","chatId":"c1","msgId":"m1","id":"t1","text":"line\t"})"},
        {"ask", ev::Ask{"c1", "m1", Json{{"id", "q"}, {"tool", "Bash"}}},
         R"({"type":"ask","chatId":"c1","msgId":"m1","request":{"id":"q","tool":"Bash"}})"},
        {"answered", ev::Answered{"c1", "m1", "q"}, R"({"type":"answered","chatId":"c1","msgId":"m1","id":"q"})"},
        {"todos", ev::Todos{"c1", Json::array({Json{{"content", "a"}}})},
         R"({"type":"todos","chatId":"c1","todos":[{"content":"a"}]})"},
        {"mode", ev::Mode{"c1", "plan"}, R"({"type":"mode","chatId":"c1","mode":"plan"})"},
        {"zero usage", ev::Usage{"c1", "m1", 0, 0, 0},
         R"({"type":"usage","chatId":"c1","msgId":"m1","input":0,"output":0,"context":0})"},
        {"end stopped", ev::End{"c1", "m1", "stopped", std::nullopt, {}},
         R"({"type":"end","chatId":"c1","msgId":"m1","status":"stopped","error":null,"notes":[]})"},
        {"end with notes", ev::End{"c1", "m1", "error", "x", {"a", "b"}},
         R"({"type":"end","chatId":"c1","msgId":"m1","status":"error","error":"x","notes":["a","b"]})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Compared before parsing, since a parsed object would no longer show the order of the
        // fields.
        EXPECT_EQ(agent_event_text(row.event), row.text);
        auto parsed = parse_json(agent_event_text(row.event));
        ASSERT_TRUE(parsed);
        EXPECT_EQ((*parsed)["type"], std::string(event_type(row.event)));
    }
}

TEST(AgentEvent, InvalidTextIsReplacedNotThrown)
{
    // The literal is split because a hex escape takes every hex digit after it: "\xffb" would be
    // read as one escape, not as a byte and a "b".
    std::string bad = "a\xff" "b\x01";
    auto text = agent_event_text(ev::Delta{"c", "m", bad});
    EXPECT_EQ(text, "{\"type\":\"delta\",\"chatId\":\"c\",\"msgId\":\"m\",\"text\":\"a\xEF\xBF\xBD" "b\\u0001\"}");
    // 0xC3 opens a two-byte character whose second byte is missing, this time inside a nested
    // value.
    Json block = {{"text", std::string("\xc3")}};
    auto with_block = agent_event_text(ev::Block{"c", "m", block});
    EXPECT_TRUE(parse_json(with_block).has_value());
}

}  // namespace
}  // namespace kavra::agent
