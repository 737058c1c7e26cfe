#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 text handling shared by the whole program. A "character" is a Unicode scalar value;
// every byte that does not start a well-formed UTF-8 sequence counts as one character of its
// own, so counts and cuts never fail and never swallow bytes that follow a bad one.
// None of these functions throw.
namespace kavra::text {

// One character found in UTF-8 text.
struct Utf8Char {
    char32_t value = 0;      // the scalar value; U+FFFD for an invalid byte
    std::size_t length = 1;  // bytes taken from the text (1 for an invalid byte)
    bool valid = true;       // false when the byte starts no well-formed sequence
};

// Decodes the character that begins at byte `pos` (pos < text.size()). Overlong forms,
// surrogates and values above U+10FFFF are invalid; an invalid sequence consumes one byte.
Utf8Char decode_at(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// True when the text holds a NUL byte. The system reads a path, an argument or an environment
// entry only up to its first NUL, so such a value would be acted on cut short ("a.txt" for
// "a.txt\0.png"): whatever hands a text to the system refuses it instead.
constexpr bool holds_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

// The text with every invalid byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a scalar value (U+FFFD for a surrogate or a value too large).
void append_utf8(std::string& out, char32_t value);

// Number of characters.
std::size_t char_count(std::string_view text);

// The first `count` characters (the whole text when it has fewer).
std::string_view take_chars(std::string_view text, std::size_t count);

// Byte offset of character number `index` (text.size() when the text has fewer characters).
std::size_t byte_offset_of_char(std::string_view text, std::size_t index);

// Unicode White_Space (U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000–U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t value);

// Trimming by Unicode White_Space; invalid bytes are never white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Space or tab: the blanks of HTTP header syntax.
constexpr bool is_space_or_tab(char c)
{
    return c == ' ' || c == '\t';
}

// Trims the bytes that `is_blank` accepts from both ends. For protocol and shell syntax, where
// a few ASCII bytes separate tokens; text meant for people is trimmed by `trim`.
std::string_view trim_blanks(std::string_view text, bool (*is_blank)(char) = is_space_or_tab);

// The text without the '/' characters at its end ("a//" gives "a", "/" gives "").
std::string_view without_trailing_slashes(std::string_view text);

// True when the text is empty or made only of Unicode White_Space.
bool is_blank(std::string_view text);

// Splits at runs of White_Space, drops empty pieces and joins them with single spaces.
std::string collapse_whitespace(std::string_view text);

// Full case mapping with the root locale ("ẞ" and "İ" expand as Unicode says). Invalid bytes
// come out as U+FFFD.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// ASCII-only case folding, for protocol tokens (option and header names, schemes, ids):
// bytes outside A-Z are left as they are.
constexpr char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// Unicode letter (Alphabetic) and decimal digit classes.
bool is_letter(char32_t value);
bool is_digit(char32_t value);

// Every CR LF becomes LF; a lone CR stays. Text without CR LF comes back as it was, uncopied.
// For output of a remote command (the far side may end lines with CR LF) and for text files that
// are read as lines; a local command's bytes are left as they are.
std::string crlf_to_lf(std::string text);

// The text with every occurrence of `from` (not empty), left to right and not overlapping,
// replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace kavra::text
