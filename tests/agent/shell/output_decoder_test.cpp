/*
 * Checks two text steps: decoding raw chunks into valid UTF-8, and cutting the middle out of a
 * text that is too long. The decoder carries state between calls: an incomplete character at the
 * end of a chunk waits in held and is joined to the next chunk, while bytes that cannot become a
 * character turn into U+FFFD. Each table row therefore gets one decoder of its own and feeds its
 * chunks in order.
 */
#include "agent/tools/shell/clip_output.hpp"
#include "core/output_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavra::agent::shell {
namespace {

// texts needs one entry per chunk, since the loop indexes both with the same position. An empty
// entry means that the chunk was held back whole.
struct DecodeCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> texts;
    std::string held_after;
};

// Feeds the chunks to one decoder: each chunk's text, then what is held at the end.
void expect_decodes(const DecodeCase& row)
{
    SCOPED_TRACE(row.name);
    OutputDecoder decoder;
    for (std::size_t i = 0; i < row.chunks.size(); ++i)
        EXPECT_EQ(decode_output_chunk(decoder, row.chunks[i]), row.texts[i]) << "chunk " << i;
    EXPECT_EQ(decoder.held, row.held_after);
}

TEST(OutputDecoder, CarriesIncompleteSequencesAndReplacesInvalidOnes)
{
    // D1 8F is one letter, so after "a" D1 the decoder shows only "a" and holds D1 until 8F
    // arrives. E2 82 is a valid beginning and becomes one replacement when "A" breaks it off. In
    // ED A0 80 the second byte is not allowed after ED, so each of the three bytes is replaced
    // separately.
    const DecodeCase cases[] = {
        {"letter split between chunks", {"a\xD1", "\x8F" "b"}, {"a", "\xD1\x8F" "b"}, ""},
        {"lone FF", {"\xFF"}, {"\xEF\xBF\xBD"}, ""},
        {"four-byte letter over three chunks", {"\xF0\x9F", "\x98", "\x80!"}, {"", "", "\xF0\x9F\x98\x80!"}, ""},
        {"truncated sequence followed by ASCII is one replacement", {"\xE2\x82" "A"}, {"\xEF\xBF\xBD" "A"}, ""},
        {"surrogate encoding is invalid", {"\xED\xA0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
        {"incomplete at the end stays held", {"ok\xE2\x82"}, {"ok"}, "\xE2\x82"},
        {"long ASCII runs around a letter and a bad byte",
         {"0123456789abcdef\xD1\x8F\xFF" "0123456789abcdef"},
         {"0123456789abcdef\xD1\x8F\xEF\xBF\xBD" "0123456789abcdef"}, ""},
        {"letter split after a long ASCII run", {"0123456789abcdef\xD1", "\x8F" "0123456789"},
         {"0123456789abcdef", "\xD1\x8F" "0123456789"}, ""},
    };
    for (const auto& row : cases)
        expect_decodes(row);
}

// An invalid byte earlier in the same bytes says nothing about the incomplete sequence at the
// end: it is still held, so a character split by the read is kept whole.
TEST(OutputDecoder, KeepsACharacterSplitAfterAnInvalidByte)
{
    // With FF D1, the FF is replaced at once and D1 waits. If the next chunk is "x", D1 can no
    // longer be completed, so its replacement comes out just before the x.
    const DecodeCase cases[] = {
        {"invalid byte, then a two-byte letter split", {"\xFF\xD1", "\x8F"}, {"\xEF\xBF\xBD", "\xD1\x8F"}, ""},
        {"invalid byte and text, then a three-byte sign split",
         {"\xFF" "a\xE2\x82", "\xAC" "b"}, {"\xEF\xBF\xBD" "a", "\xE2\x82\xAC" "b"}, ""},
        {"stray continuation, then a four-byte emoji over three chunks",
         {"\x80\xF0\x9F", "\x98", "\x80"}, {"\xEF\xBF\xBD", "", "\xF0\x9F\x98\x80"}, ""},
        {"truncated sequence, then a letter split", {"\xE2\x82\xD1", "\x8F"}, {"\xEF\xBF\xBD", "\xD1\x8F"}, ""},
        {"invalid byte in a held tail's own chunk, then the tail completes",
         {"\xD1", "\x8F\xFF\xD0", "\xB0"}, {"", "\xD1\x8F\xEF\xBF\xBD", "\xD0\xB0"}, ""},
        {"invalid byte, then a tail that the next chunk breaks",
         {"\xFF\xD1", "x"}, {"\xEF\xBF\xBD", "\xEF\xBF\xBDx"}, ""},
        {"invalid byte, then a tail still incomplete at the end", {"\xFFx\xE2\x82"}, {"\xEF\xBF\xBDx"}, "\xE2\x82"},
    };
    for (const auto& row : cases)
        expect_decodes(row);
}

TEST(ClipOutput, CutsTheMiddleByCharacters)
{
    // This is 10001 characters against a limit of 10000: 5000 stay at each end and one is left
    // out. That one is a two-byte letter, so a count of bytes would say 2.
    const std::string text = std::string(5000, 'a') + "я" + std::string(5000, 'b');
    const std::string clipped = clip_hook_output(text, 10000);
    EXPECT_EQ(clipped, std::string(5000, 'a') + "\n… [пропущено 1 символов] …\n" + std::string(5000, 'b'));
    // Four bytes but two characters, so the text fits the limit and comes back unchanged.
    EXPECT_EQ(clip_hook_output("яя", 2), "яя");
    // Cuts fall between characters, never inside one.
    EXPECT_EQ(clip_hook_output("яяяяя", 2), "я\n… [пропущено 3 символов] …\nя");
}

}  // namespace
}  // namespace kavra::agent::shell
