#include "background/telegram_format.hpp"

#include <optional>

#include "core/text.hpp"

namespace kavra::background {

namespace {

// Calls `each` with every line of `text`: lines end at "\n", a "\r" before it is dropped, a last
// line without "\n" counts and the empty text after a final "\n" does not.
template<typename Each>
void for_each_telegram_line(std::string_view text, Each&& each)
{
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        each(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

bool is_telegram_fence_line(std::string_view line)
{
    return text::trim_start(line).starts_with("```");
}

void append_telegram_escaped(std::string& out, std::string_view text)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
}

// One segment outside backticks: "**" toggles bold, and bold still open at its end is closed.
void append_bold_segment(std::string& out, std::string_view segment)
{
    bool bold = false;
    for (;;) {
        std::size_t marker = segment.find("**");
        out += segment.substr(0, marker);
        if (marker == std::string_view::npos)
            break;
        out += bold ? "</b>" : "<b>";
        bold = !bold;
        segment.remove_prefix(marker + 2);
    }
    if (bold)
        out += "</b>";
}

}  // namespace

std::vector<std::string> split_message(std::string_view text)
{
    std::vector<std::string> parts;
    std::string current;
    std::size_t current_chars = 0;
    std::optional<std::string> fence;

    for_each_telegram_line(text, [&](std::string_view line) {
        std::size_t line_chars = text::char_count(line);
        if (!current.empty() && current_chars + line_chars + 1 > telegram_part_limit_chars) {
            if (fence)
                current += "```\n";
            parts.push_back(std::move(current));
            current.clear();
            current_chars = 0;
            if (fence) {
                current = *fence + "\n";
                current_chars = text::char_count(current);
            }
        }
        while (line_chars > telegram_part_limit_chars) {
            std::string_view head = text::take_chars(line, telegram_part_limit_chars);
            parts.emplace_back(head);
            line.remove_prefix(head.size());
            line_chars -= telegram_part_limit_chars;
        }
        if (is_telegram_fence_line(line)) {
            if (fence)
                fence.reset();
            else
                fence = std::string(text::trim_start(line));
        }
        current += line;
        current += '\n';
        current_chars += line_chars + 1;
    });

    if (!text::is_blank(current))
        parts.emplace_back(text::trim_end(current));
    if (parts.empty())
        parts.emplace_back();
    return parts;
}

std::string markdown_to_telegram_html(std::string_view part)
{
    std::string out;
    out.reserve(part.size() + part.size() / 8);
    bool in_block = false;
    for_each_telegram_line(part, [&](std::string_view line) {
        if (is_telegram_fence_line(line)) {
            out += in_block ? "</pre>\n" : "<pre>";
            in_block = !in_block;
            return;
        }
        if (in_block) {
            append_telegram_escaped(out, line);
            out += '\n';
            return;
        }
        std::string escaped;
        append_telegram_escaped(escaped, line);
        std::string_view rest = escaped;
        for (bool code = false;; code = !code) {
            std::size_t tick = rest.find('`');
            std::string_view segment = rest.substr(0, tick);
            if (code) {
                out += "<code>";
                out += segment;
                out += "</code>";
            } else {
                append_bold_segment(out, segment);
            }
            if (tick == std::string_view::npos)
                break;
            rest.remove_prefix(tick + 1);
        }
        out += '\n';
    });
    if (in_block)
        out += "</pre>";
    out.resize(text::trim_end(out).size());
    return out;
}

}  // namespace kavra::background
