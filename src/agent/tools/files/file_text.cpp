/*
 * Decodes file bytes into UTF-8 text and cuts that text into lines by byte offset, with small
 * helpers for messages and long lines. The line offsets point into the text that was passed in, so
 * they hold only as long as that text is unchanged.
 */
#include "agent/tools/files/file_text.hpp"

#include <algorithm>
#include <cstring>

#include "core/text.hpp"

namespace kavra::agent {

Result<DecodedFile> decode_file_bytes(std::string_view path_text, std::string_view bytes)
{
    DecodedFile out;
    if (bytes.starts_with(utf8_bom)) {
        out.has_bom = true;
        bytes.remove_prefix(utf8_bom.size());
    }
    // Only the start is searched for a NUL, which bounds the cost on large files. UTF-16 text with
    // Latin letters has zero bytes and is refused here.
    const std::string_view head = bytes.substr(0, 8192);
    if (std::memchr(head.data(), 0, head.size()) != nullptr)
        return Error(std::string(path_text) + " — не текстовый файл");
    out.valid_utf8 = text::is_valid_utf8(bytes);
    out.text = out.valid_utf8 ? std::string(bytes) : text::to_valid_utf8(bytes);
    return out;
}

// The flags are lost here, so a caller that will write the text back needs decode_file_bytes to
// learn of a mark or of replaced bytes.
Result<std::string> decode_text_file(std::string_view path_text, std::string_view bytes)
{
    auto decoded = decode_file_bytes(path_text, bytes);
    if (!decoded)
        return std::move(decoded).error();
    return std::move(decoded->text);
}

// 1 and 21 take `one`, 22 takes `few`, and 11, 12 and 25 take `many`.
std::string_view plural(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many)
{
    const auto tens = n % 100;
    const auto units = n % 10;
    if (units == 1 && tens != 11)
        return one;
    if (units >= 2 && units <= 4 && (tens < 12 || tens > 14))
        return few;
    return many;
}

// Each line starts where the one before ends, so the ranges cover the text without gaps. "a\r\nb"
// gives (0, 1, 3) and (3, 4, 4) as start, text_end and end.
std::vector<TextLine> split_text_lines(std::string_view text)
{
    std::vector<TextLine> lines;
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto feed = text.find('\n', start);
        TextLine line;
        line.start = start;
        if (feed == std::string_view::npos) {
            line.text_end = text.size();
            line.end = text.size();
        } else {
            // The first test keeps a line feed at offset 0 from reading the byte before the text.
            line.text_end = (feed > start && text[feed - 1] == '\r') ? feed - 1 : feed;
            line.end = feed + 1;
        }
        lines.push_back(line);
        start = line.end;
    }
    return lines;
}

std::string cut_line(std::string_view line, std::size_t limit_chars)
{
    // Cheap test first: a line of at most limit bytes has at most limit characters.
    if (line.size() <= limit_chars)
        return std::string(line);
    const std::string_view kept = text::take_chars(line, limit_chars);
    // Many bytes may still be few characters: three Cyrillic letters take 6 bytes, pass a limit of
    // 4 whole and get no "…".
    if (kept.size() == line.size())
        return std::string(line);
    std::string out(kept);
    out += "…";
    return out;
}

}  // namespace kavra::agent
