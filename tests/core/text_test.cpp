/*
 * Fixes how text helpers treat UTF-8, white space, letter case and line ends, and how unsigned
 * decimal numbers are read. One rule runs through the UTF-8 tests: a byte that is not part of a
 * valid character counts as one character of its own, so counting, cutting and converting agree on
 * positions. Most tests are tables or short lists of literal bytes. Trimming the end is also
 * compared with a simple forward walk on generated text.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/decimal.hpp"

namespace kavra::text {
namespace {

TEST(TextTest, InvalidBytesCountAsOneCharacterEach)
{
    struct Row {
        const char* name;
        std::string text;
        std::size_t chars;
        bool valid;
    };
    // "\xE2\x82x" gives 3: the two bytes of the unfinished sequence count separately, then the x.
    // The last row states its length because a literal read as a C string would stop at the zero
    // byte.
    const std::vector<Row> rows = {
        {"ascii", "abc", 3, true},
        {"cyrillic", "привет", 6, true},
        {"emoji", "\xF0\x9F\x98\x80", 1, true},
        {"lone continuation", "\x80x", 2, false},
        {"truncated sequence", "\xD0", 1, false},
        {"truncated before ascii", "\xE2\x82x", 3, false},
        {"overlong slash", "\xC0\xAF", 2, false},
        {"surrogate", "\xED\xA0\x80", 3, false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 4, false},
        {"nul byte", std::string("a\0b", 3), 3, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(char_count(row.text), row.chars);
        EXPECT_EQ(is_valid_utf8(row.text), row.valid);
    }
}

TEST(TextTest, ConvertsInvalidBytesToReplacementCharacters)
{
    // The literal is split because 'b' is a hex digit and would be read as part of the escape.
    EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // Two bytes of one unfinished character give two replacement characters, the same number
    // `char_count` reports.
    EXPECT_EQ(to_valid_utf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(to_valid_utf8("ж"), "ж");
}

TEST(TextTest, CutsByCharactersNeverInsideOne)
{
    EXPECT_EQ(take_chars("привет", 2), "пр");
    EXPECT_EQ(take_chars("ab", 5), "ab");
    // Cutting does not repair: the invalid byte uses up the limit of one and comes back unchanged.
    EXPECT_EQ(take_chars("\xFFж", 1), "\xFF");
    // 'ж' takes two bytes, so the second character starts at byte 2.
    EXPECT_EQ(byte_offset_of_char("жж", 1), 2u);
}

TEST(TextTest, TrimsUnicodeWhiteSpaceOnly)
{
    struct Row {
        const char* name;
        std::string text;
        std::string trimmed;
    };
    // An invalid byte is not white space, so it stops trimming just as a letter does.
    const std::vector<Row> rows = {
        {"ascii blanks", " \t\r\n a b \n", "a b"},
        {"no-break and ideographic spaces", "\xC2\xA0x\xE3\x80\x80", "x"},
        {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"invalid byte is kept", " \xFF ", "\xFF"},
        {"all blank", " \xC2\xA0 ", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(trim(row.text), row.trimmed);
    }
    // U+2028, the line separator, followed by a plain space.
    EXPECT_TRUE(is_blank("\xE2\x80\xA8 "));
    EXPECT_FALSE(is_blank("\xFF"));
}

// The end is trimmed from the back; any bytes, valid or not, give what a walk from the start
// gives: the text up to the end of its last character that is not white space.
TEST(TextTest, TrimmingTheEndAgreesWithAWalkFromTheStart)
{
    // The reference result. Walking from the start, it knows where characters begin: "a\xC2\xA0"
    // ends after the 'a', since the last two bytes are a no-break space, while in "a\xA0" the lone
    // byte is invalid and is kept.
    const auto forward = [](std::string_view text) {
        std::size_t end = 0;
        for (std::size_t pos = 0; pos < text.size();) {
            const Utf8Char c = decode_at(text, pos);
            pos += c.length;
            if (!c.valid || !is_white_space(c.value))
                end = pos;
        }
        return text.substr(0, end);
    };
    // Blanks of every length, their parts, stray continuations and leads, and plain letters.
    const std::vector<std::string> pieces = {" ", "\t", "\n", "a", "\xC2\xA0", "\xC2\x85", "\xE3\x80\x80", "\xE2\x80\xA8",
                                             "\xE2\x80\x8B", "\x80", "\xA0", "\xC2", "\xE3", "\xE3\x80", "\xF0", "\xF0\x9F\x98\x80",
                                             "\xF0\x9F\x98", "\xFF", "\xED\xA0\x80", "\xE0\x80\xA0"};
    // A fixed seed makes each run test the same texts, so a failure repeats.
    std::uint32_t seed = 12345;
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        // The lowest bits of such a generator repeat after a short period, so they are dropped
        // before the remainders are taken.
        return seed >> 8;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // From 0 to 6 pieces, so empty text occurs too. Neighbours can join into a new character:
        // "\xC2" followed by "\xA0" makes a no-break space.
        const std::uint32_t length = next() % 7;
        for (std::uint32_t i = 0; i < length; ++i)
            text += pieces[next() % pieces.size()];
        ASSERT_EQ(trim_end(text), forward(text)) << testing::PrintToString(text);
    }
}

// Blanks are only the bytes the caller names: spaces and tabs by default, so a header value keeps
// a line feed and a no-break space that `trim` would take.
TEST(TextTest, TrimsOnlyTheNamedBlanks)
{
    EXPECT_EQ(trim_blanks(" \t bytes=0-1 \t"), "bytes=0-1");
    EXPECT_EQ(trim_blanks("\nx\n"), "\nx\n");
    EXPECT_EQ(trim_blanks("\xC2\xA0x "), "\xC2\xA0x");
    EXPECT_EQ(trim_blanks("\n x\t\n", [](char c) { return c == ' ' || c == '\t' || c == '\n'; }), "x");
    EXPECT_EQ(trim_blanks(" \t "), "");
    EXPECT_EQ(without_trailing_slashes("https://h/v1//"), "https://h/v1");
    EXPECT_EQ(without_trailing_slashes("///"), "");
    // The last character is a space, so the slash before it is not trailing and stays.
    EXPECT_EQ(without_trailing_slashes("/v1/ "), "/v1/ ");
}

TEST(TextTest, CollapsesRunsOfWhiteSpace)
{
    // A mixed run becomes one plain space, and runs at either end vanish. The literal is split
    // because 'c' is a hex digit.
    EXPECT_EQ(collapse_whitespace("  a \n\t b\xC2\xA0\xC2\xA0" "c  "), "a b c");
    EXPECT_EQ(collapse_whitespace(" \n "), "");
    EXPECT_EQ(collapse_whitespace("x"), "x");
}

TEST(TextTest, FullCaseMapping)
{
    EXPECT_EQ(to_lower("Credentials.JSON"), "credentials.json");
    EXPECT_EQ(to_lower("ПРИВЕТ Ёж"), "привет ёж");
    EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");  // İ lower-cases to i + combining dot
    // The result can be longer than the input in characters, so callers cannot carry positions
    // over from one to the other.
    EXPECT_EQ(to_upper("straße"), "STRASSE");
    // Unlike trimming and cutting, case mapping replaces an invalid byte with U+FFFD.
    EXPECT_EQ(to_lower("A\xFF"), "a\xEF\xBF\xBD");
    EXPECT_EQ(to_upper(""), "");
}

TEST(TextTest, LetterAndDigitClasses)
{
    EXPECT_TRUE(is_letter(U'ж'));
    EXPECT_TRUE(is_letter(U'a'));
    EXPECT_FALSE(is_letter(U'1'));
    EXPECT_TRUE(is_digit(U'7'));
    // Digits here follow Unicode; the number reader tested below takes ASCII digits only.
    EXPECT_TRUE(is_digit(U'\u0663'));  // Arabic-Indic three
    EXPECT_FALSE(is_digit(U'x'));
    EXPECT_FALSE(is_white_space(U'\u200B'));
    EXPECT_TRUE(is_white_space(U'\u0085'));
}

TEST(TextTest, CrLfBecomesLfAndALoneCrStays)
{
    EXPECT_EQ(crlf_to_lf("hello\r\nworld\r\n"), "hello\nworld\n");
    EXPECT_EQ(crlf_to_lf("a\rb\r"), "a\rb\r");
    // Only the '\r' directly before '\n' goes. The one ahead of it then stands next to the '\n',
    // so a second pass would change the text again.
    EXPECT_EQ(crlf_to_lf("a\r\r\nb\r"), "a\r\nb\r");
}

TEST(DecimalTest, ReadsUnsignedNumbersAndNothingElse)
{
    struct Case {
        const char* text;
        std::optional<std::uint64_t> wide;
        std::optional<std::uint32_t> narrow;
    };
    // Both widths read the same text. 4294967296 is 2^32, one too many for the narrow type, and
    // 18446744073709551616 is 2^64, too many for both; overflow gives no value rather than a
    // wrapped one. A single leading plus and leading zeros are accepted.
    const Case cases[] = {
        {"0", 0, 0},
        {"+42", 42, 42},
        {"007", 7, 7},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 4294967296u, std::nullopt},
        {"18446744073709551615", 18446744073709551615u, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"++1", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"1.5", std::nullopt, std::nullopt},
        {"\xd9\xa3", std::nullopt, std::nullopt},  // an Arabic-Indic three is not a digit here
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(kavra::parse_unsigned<std::uint64_t>(row.text), row.wide);
        EXPECT_EQ(kavra::parse_unsigned<std::uint32_t>(row.text), row.narrow);
    }
}

}  // namespace
}  // namespace kavra::text
