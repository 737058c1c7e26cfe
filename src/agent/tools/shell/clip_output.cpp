/*
 * Shortens long text by keeping its two ends around a note of how much was left out.
 * clip_hook_output decides whether a cut is needed and passes the whole text as both head and tail
 * to clip_known_ends.
 */
#include "agent/tools/shell/clip_output.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace kavra::agent {

std::string clip_hook_output(std::string_view text, std::size_t limit)
{
    // A character takes at least one byte: a text that short needs no count.
    if (text.size() <= limit)
        return std::string(text);
    const std::size_t total = text::char_count(text);
    if (total <= limit)
        return std::string(text);
    return clip_known_ends(text, text, total, limit);
}

std::string clip_known_ends(std::string_view head, std::string_view tail, std::size_t total_chars, std::size_t limit)
{
    // With limit 10 and 25 characters in all, five are kept at each end and the note says 15.
    const std::size_t half = limit / 2;
    const std::size_t head_end = text::byte_offset_of_char(head, half);
    const std::size_t tail_chars = text::char_count(tail);
    // The min keeps the subtraction from wrapping below zero when the tail is shorter than half.
    const std::size_t tail_start = text::byte_offset_of_char(tail, tail_chars - std::min(tail_chars, half));
    std::string out;
    out.reserve(head_end + (tail.size() - tail_start) + 64);
    out.append(head.substr(0, head_end));
    out += "\n… [пропущено ";
    out += std::to_string(total_chars - limit);
    out += " символов] …\n";
    out.append(tail.substr(tail_start));
    return out;
}

}  // namespace kavra::agent
