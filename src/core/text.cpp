/*
 * Walks UTF-8 text character by character, with decode_at as the one decoder behind validation,
 * repair, counting, cutting and white-space trimming. A byte that starts no well-formed sequence
 * counts as one invalid character of length 1, so every walk moves forward and the functions agree
 * on where characters begin. Results of type std::string_view point into the caller's text and
 * must not outlive it. Full case mapping goes through ICU and UTF-16, while the ASCII, slash and
 * line-end helpers work on single bytes, which is sound because ASCII bytes never occur inside a
 * multi-byte character.
 */
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

namespace kavra::text {

// `pos` must be less than text.size(), because the lead byte is read before any check. The lead
// byte fixes how many continuation bytes follow and supplies the top bits; each continuation byte
// adds six. For E2 82 AC the value grows from 2 to 0x82 to 0x20AC, the euro sign, with length 3.
Utf8Char decode_at(std::string_view text, std::size_t pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80)
        return {lead, 1, true};

    std::size_t need = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // C0 and C1 could only start overlong forms, and leads above F4 only values past U+10FFFF, so
    // they fall through to the invalid case together with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return {0xFFFD, 1, false};
    }
    // Tested before the loop, so a sequence cut off by the end of the text never causes a read
    // past it. Only the lead byte is consumed as invalid; the bytes after it are decoded afresh.
    if (text.size() - pos <= need)
        return {0xFFFD, 1, false};
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80)
            return {0xFFFD, 1, false};
        value = (value << 6) | (next & 0x3F);
    }
    // Catches what the lead byte alone cannot: overlong forms (E0 80 80 gives 0, below 0x800),
    // surrogates (ED A0 80 gives 0xD800) and values past the last code point (F4 90 80 80 gives
    // 0x110000).
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return {0xFFFD, 1, false};
    return {value, need + 1, true};
}

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char c = decode_at(text, pos);
        if (!c.valid)
            return false;
        pos += c.length;
    }
    return true;
}

void append_utf8(std::string& out, char32_t value)
{
    // Surrogates and values out of range have no UTF-8 form; replacing them first means the
    // branches below append only well-formed sequences.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        value = 0xFFFD;
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (value >> 18));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

// Each invalid byte becomes its own U+FFFD of three bytes, so the result can be longer than the
// input and the reservation is only a first guess.
std::string to_valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char c = decode_at(text, pos);
        if (c.valid)
            out.append(text.substr(pos, c.length));
        else
            append_utf8(out, 0xFFFD);
        pos += c.length;
    }
    return out;
}

std::size_t char_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count)
        pos += decode_at(text, pos).length;
    return count;
}

// An index past the end gives text.size(), so take_chars then returns the whole text. In "éa"
// index 1 gives offset 2, because "é" takes two bytes; a cut there never splits a character.
std::size_t byte_offset_of_char(std::string_view text, std::size_t index)
{
    std::size_t pos = 0;
    for (std::size_t i = 0; i < index && pos < text.size(); ++i)
        pos += decode_at(text, pos).length;
    return pos;
}

std::string_view take_chars(std::string_view text, std::size_t count)
{
    return text.substr(0, byte_offset_of_char(text, count));
}

bool is_white_space(char32_t value)
{
    // Uses the Unicode White_Space property, so the no-break space U+00A0 counts as well as the
    // ASCII blanks.
    return u_isUWhiteSpace(static_cast<UChar32>(value)) != 0;
}

std::string_view trim_start(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Char c = decode_at(text, pos);
        // An invalid byte is never white space, so trimming stops at it and keeps it.
        if (!c.valid || !is_white_space(c.value))
            break;
        pos += c.length;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text)
{
    // Backwards from the end, so a long text costs its trailing blanks only. An invalid byte is
    // one character on its own and a lead byte never takes a byte that is not a continuation,
    // so the character ending at `end` starts at most three continuation bytes back, exactly
    // where a walk from the start would decode it.
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const Utf8Char c = decode_at(text, start);
        // The length test rejects a stray continuation byte: in "a" followed by 80 the step back
        // lands on "a", whose length 1 does not reach `end`, so nothing is trimmed. A trailing C2
        // A0 does reach it and goes as one character.
        if (!c.valid || start + c.length != end || !is_white_space(c.value))
            break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text)
{
    return trim_end(trim_start(text));
}

// The predicate sees single bytes, so it can recognise ASCII blanks but not multi-byte ones. The
// parameter hides the function is_blank in this body.
std::string_view trim_blanks(std::string_view text, bool (*is_blank)(char))
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A text made only of slashes, "/" included, becomes empty.
std::string_view without_trailing_slashes(std::string_view text)
{
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

bool is_blank(std::string_view text)
{
    return trim_start(text).empty();
}

std::string collapse_whitespace(std::string_view text)
{
    std::string out;
    bool pending_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char c = decode_at(text, pos);
        if (c.valid && is_white_space(c.value)) {
            // A run of blanks is only noted here and written as one space before the next visible
            // character. Leading blanks find `out` empty and trailing ones meet no further
            // character, so both vanish: "  a \n b " gives "a b". Invalid bytes are copied
            // unchanged.
            pending_space = !out.empty();
        } else {
            if (pending_space)
                out += ' ';
            pending_space = false;
            out.append(text.substr(pos, c.length));
        }
        pos += c.length;
    }
    return out;
}

namespace {

using CaseMapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Each of the three conversions runs twice, first without a buffer to learn the length and then
// into one of that size. If a step fails, the repaired but unmapped text is returned, so the
// caller still gets valid UTF-8.
std::string map_case(std::string_view text, CaseMapper mapper)
{
    if (text.empty())
        return {};
    // Invalid bytes become U+FFFD first, so the UTF-16 conversion below cannot fail on them.
    const std::string valid = to_valid_utf8(text);
    // ICU counts lengths in int32_t. The limit keeps the cast below in range and leaves room for
    // the text to grow during mapping.
    if (valid.size() > static_cast<std::size_t>(INT32_MAX / 4))
        return valid;

    UErrorCode status = U_ZERO_ERROR;
    int32_t utf16_length = 0;
    u_strFromUTF8(nullptr, 0, &utf16_length, valid.data(), static_cast<int32_t>(valid.size()), &status);
    // A call without a buffer reports an overflow by design, and U_FAILURE counts that as an
    // error, so it has to be let through. The status is reset before the next call because ICU
    // functions do nothing when they are handed a failed status.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return valid;
    std::vector<UChar> source(static_cast<std::size_t>(utf16_length) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8(source.data(), utf16_length + 1, nullptr, valid.data(), static_cast<int32_t>(valid.size()),
                  &status);
    if (U_FAILURE(status))
        return valid;

    // Full case mapping can grow the text (ß → SS); ask ICU for the size first.
    status = U_ZERO_ERROR;
    // The empty locale name selects ICU's root rules, so the result does not depend on the user's
    // language: "I" becomes "i" even on a Turkish system.
    const int32_t mapped_length = mapper(nullptr, 0, source.data(), utf16_length, "", &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return valid;
    std::vector<UChar> mapped(static_cast<std::size_t>(mapped_length) + 1);
    status = U_ZERO_ERROR;
    mapper(mapped.data(), mapped_length + 1, source.data(), utf16_length, "", &status);
    if (U_FAILURE(status))
        return valid;

    status = U_ZERO_ERROR;
    int32_t utf8_length = 0;
    u_strToUTF8(nullptr, 0, &utf8_length, mapped.data(), mapped_length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return valid;
    // The buffer has no room for ICU's terminating zero. That yields only a warning status, which
    // U_FAILURE does not count, and std::string keeps its own terminator.
    std::string out(static_cast<std::size_t>(utf8_length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), utf8_length, nullptr, mapped.data(), mapped_length, &status);
    if (U_FAILURE(status))
        return valid;
    return out;
}

}  // namespace

std::string to_lower(std::string_view text)
{
    // ASCII text is by far the most common input and needs no trip through ICU.
    bool ascii = true;
    for (char c : text)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii)
        return ascii_lower(text);
    return map_case(text, u_strToLower);
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b)
{
    // Besides answering early, this keeps b[i] within bounds in the loop, which runs over the
    // length of `a`.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

std::string to_upper(std::string_view text)
{
    return map_case(text, u_strToUpper);
}

bool is_letter(char32_t value)
{
    return u_isalpha(static_cast<UChar32>(value)) != 0;
}

bool is_digit(char32_t value)
{
    // Accepts decimal digits of every script, not only 0 to 9, so a true answer does not allow
    // computing the value as `value - '0'`.
    return u_isdigit(static_cast<UChar32>(value)) != 0;
}

std::string crlf_to_lf(std::string text)
{
    // A text without CR LF is returned before any byte is moved. Otherwise everything before the
    // first pair is already in place, so compaction starts there.
    std::size_t read = text.find("\r\n");
    if (read == std::string::npos)
        return text;
    // Compacted in place: the text only shrinks.
    std::size_t write = read;
    for (; read < text.size(); ++read) {
        // Only the CR of a pair is dropped, and its LF is copied in the next pass; a CR without an
        // LF after it stays. "a\r\nb" ends as "a\nb" with `write` at 3.
        if (text[read] == '\r' && read + 1 < text.size() && text[read + 1] == '\n')
            continue;
        text[write++] = text[read];
    }
    text.resize(write);
    return text;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    // The search resumes behind each match in the original text, so inserted text is never
    // searched again: replacing "aa" by "a" in "aaa" gives "aa", not "a".
    for (auto pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, done)) {
        out.append(text.substr(done, pos - done));
        out.append(to);
        done = pos + from.size();
    }
    out.append(text.substr(done));
    return out;
}

}  // namespace kavra::text
