#include "host/js_literal.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace kavra::host {
namespace {

TEST(JsLiteral, PayloadSurvivesTheTripIntoAPage)
{
    struct Row {
        const char* name;
        std::string payload;   // a value as the back end holds it
        std::string expected;  // the value the page must get
    };
    const Row rows[] = {
        {"quotes and backslashes", "say \"hi\" \\ there", "say \"hi\" \\ there"},
        {"closing script tag", "</script><script>alert(1)</script>", "</script><script>alert(1)</script>"},
        {"line and paragraph separators", "a\u2028b\u2029c", "a\u2028b\u2029c"},
        {"control characters and NUL", std::string("t\tn\nr\rz\x01", 9), std::string("t\tn\nr\rz\x01", 9)},
        {"invalid UTF-8", "ok\xff\xc3(end", "ok\uFFFD\uFFFD(end"},
        {"Cyrillic and emoji", "Кавра 🚀", "Кавра 🚀"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json value = {{"text", row.payload}, {"list", {row.payload, 1}}};
        std::string json_text = dump_compact(value);
        std::string literal = js_string_literal_of_json(json_text);

        // Nothing in the literal can end it, end a line or close a script element early.
        EXPECT_EQ(literal.front(), '"');
        EXPECT_EQ(literal.back(), '"');
        EXPECT_EQ(literal.find("\u2028"), std::string::npos);
        EXPECT_EQ(literal.find("\u2029"), std::string::npos);
        EXPECT_EQ(literal.find('<'), std::string::npos);
        EXPECT_EQ(literal.find('\n'), std::string::npos);

        // The page does JSON.parse(<literal>): the literal read as a string, then that text parsed.
        auto text = parse_json(literal);
        ASSERT_TRUE(text);
        ASSERT_TRUE(text->is_string());
        auto arrived = parse_json(text->get<std::string>());
        ASSERT_TRUE(arrived);
        EXPECT_EQ((*arrived)["text"], row.expected);
        EXPECT_EQ((*arrived)["list"][0], row.expected);
    }
}

TEST(JsLiteral, IllFormedJsonTextIsMadeWellFormed)
{
    std::string literal = js_string_literal_of_json("\"a\xe2\x80\"");
    auto text = parse_json(literal);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->get<std::string>(), "\"a\uFFFD\"");
}

}  // namespace
}  // namespace kavra::host
