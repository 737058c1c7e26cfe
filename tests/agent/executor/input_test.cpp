/*
 * Table tests pin how loosely typed tool input, held as JSON, is read as numbers, text and flags,
 * and how a host is taken out of a URL. The input readers get the whole input and a key, so wrong
 * types, missing keys and inputs that are no object go through the same call as good values.
 * Failure shows as an empty optional for numbers and hosts, as an error with a message for text,
 * and as plain false for flags.
 */
#include "agent/tools/input.hpp"
#include "agent/tools/tool_url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace kavra::agent {
namespace {

TEST(InputU64, ReadsNumbersAndDigitStringsLeniently)
{
    constexpr std::uint64_t max = 18446744073709551615ULL;
    struct Row {
        const char* name;
        Json value;
        std::optional<std::uint64_t> expected;
    };
    // Text may have spaces around it and one leading plus: " 42 " gives 42, while "1e3" and "++1"
    // give nothing. Floats lose their fraction and are capped, so 2.9 gives 2 and 1e20 the
    // maximum, yet text one past the maximum is refused. A negative is refused even where
    // truncation would give zero, as with -0.5.
    const Row rows[] = {
        {"string with spaces", " 42 ", 42},
        {"leading plus", "+7", 7},
        {"float truncated", 2.9, 2},
        {"huge float saturates", 1e20, max},
        {"largest integer", Json(max), max},
        {"largest as text", "18446744073709551615", max},
        {"text overflow", "18446744073709551616", std::nullopt},
        {"negative text", "-1", std::nullopt},
        {"negative integer", -3, std::nullopt},
        {"negative float", -0.5, std::nullopt},
        {"exponent text", "1e3", std::nullopt},
        {"plus alone", "+", std::nullopt},
        {"two pluses", "++1", std::nullopt},
        {"empty text", "", std::nullopt},
        {"blank text", "   ", std::nullopt},
        {"boolean", true, std::nullopt},
        {"null", nullptr, std::nullopt},
        {"array", Json::array({1}), std::nullopt},
        {"zero", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(input_u64(Json{{"n", row.value}}, "n"), row.expected);
    }
    EXPECT_EQ(input_u64(Json::object(), "n"), std::nullopt);
    EXPECT_EQ(input_u64(Json::array({42}), "n"), std::nullopt);
}

TEST(InputStr, RefusesBlankAndReturnsTheValueUntrimmed)
{
    auto blank = input_str(Json{{"command", "   "}}, "command");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "не задано поле «command»");

    // Blankness is judged without the spaces, but the value comes back with them.
    auto spaced = input_str(Json{{"command", " a "}}, "command");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced.value(), " a ");

    // Not a string, missing, or an input that is no object: the same missing-field text.
    for (const Json& input : {Json{{"command", 5}}, Json::object(), Json("command"), Json(nullptr)}) {
        SCOPED_TRACE(input.dump());
        auto r = input_str(input, "command");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "не задано поле «command»");
    }
}

TEST(InputFlag, TrueOnlyForTrueAndTheTextTrue)
{
    struct Row {
        const char* name;
        Json value;
        bool expected;
    };
    // Text must match exactly, case and spaces included, and the number 1 does not count as true.
    const Row rows[] = {
        {"json true", true, true},         {"text true", "true", true},   {"json false", false, false},
        {"text True", "True", false},      {"text  true", " true", false}, {"number 1", 1, false},
        {"text 1", "1", false},            {"null", nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(input_flag(Json{{"f", row.value}}, "f"), row.expected);
    }
    EXPECT_FALSE(input_flag(Json::object(), "f"));
}

TEST(UrlHost, TrimsParsesAndLowerCases)
{
    struct Row {
        const char* name;
        const char* text;
        std::optional<std::string> expected;
    };
    // Port and credentials are dropped, but an IPv6 host keeps its brackets. In 0x7f.1 the first
    // part is 127 and the last fills the remaining three bytes, which gives 127.0.0.1.
    const Row rows[] = {
        {"mixed case", "  https://Docs.Example.COM/x  ", "docs.example.com"},
        {"port and credentials", "http://u:p@Example.com:8080/", "example.com"},
        {"ip v6", "http://[::1]:3000/", "[::1]"},
        {"ip v4 normalised", "http://0x7f.1/", "127.0.0.1"},
        {"no scheme", "example.com/x", std::nullopt},
        {"no host", "mailto:x@example.com", std::nullopt},
        {"empty host", "file:///etc/passwd", std::nullopt},
        {"empty", "", std::nullopt},
        {"bad host", "http://exa mple.com/", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(url_host(row.text), row.expected);
    }
}

}  // namespace
}  // namespace kavra::agent
