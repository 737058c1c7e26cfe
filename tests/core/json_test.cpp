/*
 * Pins down which JSON texts are accepted, how the parse options change that, and the exact bytes
 * the writers produce. Refused text comes back as a result without a value, so the tests check
 * has_value before they look inside. Text read with lone surrogates kept can hold bytes that are
 * not valid UTF-8, and join_surrogate_halves is the later step that makes it valid again.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kavra {
namespace {

TEST(JsonTest, RefusesDuplicateKeysWhenAsked)
{
    EXPECT_TRUE(parse_json(R"({"a":1,"a":2})").has_value());
    // The repeat comes after a nested object with an "a" of its own, so the outer object's keys
    // must still be known once the inner one has closed.
    auto refused = parse_json(R"({"a":1,"b":{"a":1},"a":2})", {.duplicates = DuplicateKeys::refuse});
    EXPECT_FALSE(refused.has_value());
    // The same key on two levels is no repeat.
    EXPECT_TRUE(parse_json(R"({"a":{"a":1}})", {.duplicates = DuplicateKeys::refuse}).has_value());
}

// Noting keeps the last value and lists each repeat with the pointer of its object, only for
// objects within the noted levels; array indexes and escaped key characters make the pointer.
TEST(JsonTest, NotesRepeatedKeysNearTheTop)
{
    // Counting the root as the first level, d, e and f are the second, third and fourth, so with
    // three noted levels the repeat inside f goes unlisted.
    auto document = parse_json_document(R"({"a":1,"a":2,"l/~":[{"x":1,"x":2}],"d":{"e":{"f":{"y":1,"y":2}}}})",
                                        {.duplicates = DuplicateKeys::note, .noted_levels = 3});
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->value["a"], 2);
    EXPECT_EQ(document->value["l/~"][0]["x"], 2);
    using Items = std::vector<std::pair<std::string, std::string>>;
    // The root's pointer is the empty string. In a JSON Pointer "~" is written "~0" and "/" is
    // written "~1", so the key "l/~" becomes "l~1~0".
    EXPECT_EQ(document->repeated_keys.items, (Items{{"", "a"}, {"/l~1~0/0", "x"}}));
    EXPECT_TRUE(document->repeated_keys.contains("/l~1~0/0", "x"));
    EXPECT_FALSE(document->repeated_keys.contains("/d/e/f", "y"));
    EXPECT_EQ(document->value["d"]["e"]["f"]["y"], 2);
}

// Lone surrogate escapes are refused unless kept; kept halves are WTF-8 bytes that
// `join_surrogate_halves` turns into the pair's character or U+FFFD. The marking that lets the
// library read them must leave every other string exactly as the library reads it.
TEST(JsonTest, KeepsLoneSurrogatesWhenAsked)
{
    // The three-byte UTF-8 pattern applied to a half: D83D splits into the bits 1101, 100000 and
    // 111101, giving ED, A0 and BD.
    const std::string high = "\xED\xA0\xBD";  // U+D83D
    const std::string low = "\xED\xB8\x80";   // U+DE00
    struct Row {
        const char* name;
        std::string text;
        std::optional<Json> kept;  // none: refused even so
    };
    // Of two high halves before a low one, only the second pairs up. An escaped backslash makes
    // the following "ud83d" plain text, and U+FDD0 in the input, raw or escaped, must not be taken
    // for a marked half.
    const Row rows[] = {
        {"high half at the end", R"({"t":"a\ud83d"})", Json{{"t", "a" + high}}},
        {"low half at the start, upper-case hex", R"(["\uDE00b"])", Json::array({low + "b"})},
        {"two high halves before a pair", R"("\ud83d\ud83d\ude00")", Json(high + "😀")},
        {"half in a key", R"({"k\ud83d":1})", Json{{"k" + high, 1}}},
        {"escaped backslash before u is text", R"(["\\ud83d","\ud83d"])", Json::array({"\\ud83d", high})},
        {"the marker character raw and escaped",
         "[\"\uFDD0\", \"\\ufdd0d83d\", \"\\ud83d\"]", Json::array({"\uFDD0", "\uFDD0d83d", high})},
        {"a broken escape is still refused", R"(["\ud83d", "\u12"])", std::nullopt},
        {"nesting past the limit is still refused", std::string(300, '[') + "\"\\ud83d\"" + std::string(300, ']'), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row holds a lone half, so the default refuses them all.
        EXPECT_FALSE(parse_json(row.text).has_value());
        auto kept = parse_json(row.text, {.lone_surrogates = LoneSurrogates::keep});
        ASSERT_EQ(kept.has_value(), row.kept.has_value());
        if (row.kept)
            EXPECT_EQ(*kept, *row.kept);
    }
    EXPECT_EQ(*parse_json(R"("\ud83d\ude00")", {.lone_surrogates = LoneSurrogates::keep}), Json("😀"));

    struct Join {
        std::string text;
        std::string joined;
        // Asked of the text before joining: a high half at its end could still be completed by
        // text that follows.
        bool ends_high;
    };
    const Join joins[] = {
        {"a" + high + low + "b", "a😀b", false},
        {high + "x" + low, "\uFFFDx\uFFFD", false},
        {low + high, "\uFFFD\uFFFD", true},
        {"a" + high, "a\uFFFD", true},
        {"한국어 \xED\x9F\xBB", "한국어 \xED\x9F\xBB", false},  // ED 80-9F starts ordinary Hangul
        {"", "", false},
    };
    for (const auto& row : joins) {
        SCOPED_TRACE(row.joined);
        EXPECT_EQ(ends_with_high_surrogate(row.text), row.ends_high);
        // Joining edits the string in place, so it works on a copy of the constant row.
        std::string text = row.text;
        join_surrogate_halves(text);
        EXPECT_EQ(text, row.joined);
    }
    // The overload for values reaches nested strings and object keys too.
    Json value{{"k" + high, Json::array({"v" + high + low, 1})}, {"plain", "x"}};
    join_surrogate_halves(value);
    EXPECT_EQ(value, (Json{{"k\uFFFD", Json::array({"v😀", 1})}, {"plain", "x"}}));
}

TEST(JsonTest, RefusesNestingPastTheLimit)
{
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_FALSE(parse_json(deep).has_value());
    // The limit is inclusive: ten brackets pass with max_depth 10, and the pair wrapped around
    // them makes eleven.
    std::string ok(10, '[');
    ok += std::string(10, ']');
    EXPECT_TRUE(parse_json(ok, {.max_depth = 10}).has_value());
    EXPECT_FALSE(parse_json("[" + ok + "]", {.max_depth = 10}).has_value());
}

TEST(JsonTest, WritesSortedKeysAndReplacesInvalidUtf8)
{
    Json value = Json::object();
    value["b"] = 1;
    value["a"] = 2;
    value["B"] = 3;
    // Keys are sorted by byte value, so "B" (0x42) comes before "a" (0x61).
    EXPECT_EQ(dump_compact(value), R"({"B":3,"a":2,"b":1})");
    EXPECT_EQ(dump_compact(Json("\xff" "x")), "\"\xEF\xBF\xBDx\"");
    EXPECT_EQ(dump_compact(Json("п")), "\"п\"");
    EXPECT_EQ(dump_pretty(Json::object()), "{}");
    EXPECT_EQ(dump_pretty(Json{{"a", Json::array()}}), "{\n  \"a\": []\n}");
}

TEST(JsonTest, KeepsValuesAndTrailingGarbageIsAnError)
{
    auto v = parse_json(R"({"x":[1,2.5,"s",null,true]})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)["x"][2], "s");
    // Text after a complete value is an error, and empty input is one too, not null.
    EXPECT_FALSE(parse_json("{} x").has_value());
    EXPECT_FALSE(parse_json("").has_value());
}

}  // namespace
}  // namespace kavra
