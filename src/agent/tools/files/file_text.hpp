#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

// Turning a file's bytes into text for the file tools, and the small text helpers they share.
// Everything here is pure and never throws.
namespace kavra::agent {

// A file's bytes read as text, with what was found on the way.
struct DecodedFile {
    std::string text;      // the text without the byte-order mark; invalid UTF-8 replaced
    bool has_bom = false;  // the bytes began with EF BB BF
    bool valid_utf8 = true;  // the bytes after the mark were valid UTF-8 as they are
};

// Decodes a file's bytes: a leading UTF-8 byte-order mark is dropped; a NUL among the first
// 8,192 bytes after it gives "{path} — не текстовый файл"; every invalid UTF-8 sequence
// becomes U+FFFD. No other encoding is recognised.
Result<DecodedFile> decode_file_bytes(std::string_view path_text, std::string_view bytes);
// The same, giving only the text.
Result<std::string> decode_text_file(std::string_view path_text, std::string_view bytes);

// The UTF-8 byte-order mark, as it stands at the start of a file and as U+FEFF in text.
inline constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// The Russian plural form of a count: `one` when n mod 10 = 1 and n mod 100 ≠ 11, `few` when
// n mod 10 is 2–4 and n mod 100 is not 12–14, `many` otherwise.
std::string_view plural(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many);

// One line of a text split at line feeds: the bytes of its text (without the line feed and
// without one carriage return right before it) and the offsets around it.
struct TextLine {
    std::size_t start = 0;     // first byte of the line
    std::size_t text_end = 0;  // end of the line's text (before "\r\n" or "\n")
    std::size_t end = 0;       // after the line feed, or the end of the text for a last line
};

// Splits at "\n": a final line without a line feed counts, the empty piece after a final line
// feed does not, and one "\r" before each "\n" belongs to the line end. An empty text has no
// lines.
std::vector<TextLine> split_text_lines(std::string_view text);

// A line cut to its first 2,000 characters, followed by "…" when it was longer.
std::string cut_line(std::string_view line, std::size_t limit_chars = 2000);

}  // namespace kavra::agent
