#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/json_string.hpp"

namespace kavra {
namespace {

TEST(JsonString, WritesStringsAsTheCompactWriterWritesThem)
{
    using namespace std::string_literals;
    for (const std::string& text : std::vector<std::string>{"", "plain", "a \"quoted\" \\ path", "tab\tnew\nline\r",
                                                            "\b\f\x01\x1f\x7f"s, "nul\0in"s, "путь/файл ✓.txt"}) {
        std::string out;
        append_json_string(out, text);
        EXPECT_EQ(out, nlohmann::json(text).dump());
    }
}

// Plain runs are skipped eight bytes at a time, so a character that needs escaping or checking
// is placed at every offset of a long run; broken UTF-8 is refused whole by the checking writer
// (what was written before stays) and becomes U+FFFD in the repairing one.
TEST(JsonString, CheckedAndRepairedStrings)
{
    using namespace std::string_literals;
    for (std::size_t at = 0; at < 20; ++at)
        for (const std::string& special : std::vector<std::string>{"\"", "\\", "\n", "\x1f", "é", "✓", "😀"}) {
            std::string text(24, 'a');
            text.insert(at, special);
            const std::string expected = nlohmann::json(text).dump();
            std::string plain;
            append_json_string(plain, text);
            std::string checked;
            EXPECT_TRUE(append_valid_json_string(checked, text));
            std::string repaired;
            EXPECT_TRUE(append_json_string_repaired(repaired, text));
            EXPECT_EQ(plain, expected) << at;
            EXPECT_EQ(checked, expected) << at;
            EXPECT_EQ(repaired, expected) << at;
        }

    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string name;
        std::string text;
        std::string repaired;
    };
    const std::vector<Case> cases = {
        {"lone continuation byte", "0123456789\x80z", "\"0123456789" + fffd + "z\""},
        {"truncated sequence at the end", "abc\xE2\x9C", "\"abc" + fffd + fffd + "\""},
        {"overlong slash", "\xC0\xAF", "\"" + fffd + fffd + "\""},
        {"surrogate", "x\xED\xA0\x80y", "\"x" + fffd + fffd + fffd + "y\""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
        {"broken byte among quotes", "\"\xFF\"", "\"\\\"" + fffd + "\\\"\""},
    };
    for (const Case& c : cases) {
        std::string checked = "[";
        EXPECT_FALSE(append_valid_json_string(checked, c.text)) << c.name;
        EXPECT_EQ(checked, "[") << c.name;
        std::string repaired;
        EXPECT_FALSE(append_json_string_repaired(repaired, c.text)) << c.name;
        EXPECT_EQ(repaired, c.repaired) << c.name;
    }
}

}  // namespace
}  // namespace kavra
