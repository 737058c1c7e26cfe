/*
 * Splits text into lines and renders them with right-aligned numbers. The split lines are views
 * into the caller's text, so that text must outlive them; the numbered output is an owned copy.
 */
#include "agent/tools/files/number_lines.hpp"

#include <algorithm>

#include "agent/tools/files/file_text.hpp"

namespace kavra::agent {

std::vector<std::string_view> read_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    // One more than the number of feeds is the most lines possible, so the vector never
    // reallocates while filling.
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto feed = text.find('\n', start);
        const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        start = feed == std::string_view::npos ? text.size() : feed + 1;
    }
    return lines;
}

void append_numbered_line(std::string& out, std::size_t number, std::string_view line)
{
    const std::string digits = std::to_string(number);
    // Numbers of seven or more digits get no padding and simply widen the column; the unsigned
    // subtraction would wrap without this test.
    if (digits.size() < 6)
        out.append(6 - digits.size(), ' ');
    out += digits;
    out += '\t';
    out += cut_line(line);
    out += '\n';
}

std::string number_lines(std::string_view text, std::size_t skip)
{
    const auto lines = read_lines(text);
    std::string out;
    // A skip at or past the last line yields an empty text.
    for (std::size_t i = skip; i < lines.size(); ++i)
        append_numbered_line(out, i + 1, lines[i]);
    return out;
}

}  // namespace kavra::agent
