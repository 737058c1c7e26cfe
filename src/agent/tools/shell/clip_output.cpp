#include "agent/tools/shell/clip_output.hpp"

#include "core/text.hpp"

namespace kavra::agent {

std::string clip_hook_output(std::string_view text, std::size_t limit)
{
    // A character takes at least one byte: a text that short needs no count.
    if (text.size() <= limit)
        return std::string(text);
    const std::size_t total = text::char_count(text);
    if (total <= limit)
        return std::string(text);
    const std::size_t half = limit / 2;
    const std::size_t head_end = text::byte_offset_of_char(text, half);
    const std::size_t tail_start = head_end + text::byte_offset_of_char(text.substr(head_end), total - 2 * half);
    std::string out;
    out.reserve(head_end + (text.size() - tail_start) + 64);
    out.append(text.substr(0, head_end));
    out += "\n… [пропущено ";
    out += std::to_string(total - limit);
    out += " символов] …\n";
    out.append(text.substr(tail_start));
    return out;
}

}  // namespace kavra::agent
