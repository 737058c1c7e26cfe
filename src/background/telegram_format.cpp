#include "background/telegram_format.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <memory>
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

// A part ends with at most this much more once it is cut inside a code block: the closing
// fence ("```" and its line feed), converted to "</pre>" and a line feed.
constexpr std::size_t closing_fence_units = 8;

std::size_t utf16_units(std::string_view text)
{
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto c = text::decode_at(text, at);
        // An invalid byte goes out as U+FFFD, one unit.
        units += c.valid && c.value >= 0x10000 ? 2 : 1;
        at += c.length;
    }
    return units;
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

// A line outside a code block: escaped, backtick spans as <code>, "**" pairs as <b>.
void append_inline_html(std::string& out, std::string_view line)
{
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
}

// The UTF-16 units a line takes once sent, without its line feed: its form outside a code block,
// which is never shorter than the line itself, than its escaped form inside a block, or than the
// "<pre>" or "</pre>" a fence line becomes.
std::size_t sent_units(std::string_view line)
{
    std::string html;
    append_inline_html(html, line);
    return std::max<std::size_t>(utf16_units(html), 6);
}

// The longest head of `line` within `limit_chars` characters and `limit_units` sent units (at
// least one character). Longer heads never take fewer units, so the search halves.
std::string_view longest_scalar_head(std::string_view line, std::size_t limit_chars, std::size_t limit_units)
{
    std::string_view head = text::take_chars(line, limit_chars);
    if (sent_units(head) <= limit_units)
        return head;
    std::size_t low = 1;  // fits (one character takes at most "<code></code>")
    std::size_t high = text::char_count(head);  // does not fit
    while (high - low > 1) {
        std::size_t middle = low + (high - low) / 2;
        if (sent_units(text::take_chars(line, middle)) <= limit_units)
            low = middle;
        else
            high = middle;
    }
    return text::take_chars(line, low);
}

// The end of the last whole user-perceived character (extended grapheme cluster: a flag, an
// emoji with its modifiers or ZWJ partners, a letter with its combining marks) within the first
// `head_bytes` bytes of `line`; 0 when the first one alone is longer, or when ICU fails.
std::size_t whole_characters_end(std::string_view line, std::size_t head_bytes)
{
    if (head_bytes == 0 || head_bytes >= line.size())
        return head_bytes;
    // Whether a character ends at the cut depends on what comes before it and on the one code
    // point after it, so the iterator never needs to see more.
    const std::size_t window = head_bytes + text::decode_at(line, head_bytes).length;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utf8(
        utext_openUTF8(nullptr, line.data(), static_cast<std::int64_t>(window), &status), &utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> characters(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
    if (U_FAILURE(status))
        return 0;
    ubrk_setUText(characters.get(), utf8.get(), &status);
    if (U_FAILURE(status))
        return 0;
    const auto cut = static_cast<std::int32_t>(head_bytes);
    if (ubrk_isBoundary(characters.get(), cut))
        return head_bytes;
    const std::int32_t before = ubrk_preceding(characters.get(), cut);
    return before == UBRK_DONE || before < 0 ? 0 : static_cast<std::size_t>(before);
}

// The longest head within both limits that ends between whole user-perceived characters, so a
// flag or a family emoji never falls across two messages; cut between code points only when
// the first such character alone is too long for a part.
std::string_view longest_head(std::string_view line, std::size_t limit_chars, std::size_t limit_units)
{
    const std::string_view head = longest_scalar_head(line, limit_chars, limit_units);
    const std::size_t whole = whole_characters_end(line, head.size());
    return whole == 0 ? head : line.substr(0, whole);
}

}  // namespace

std::vector<std::string> split_message(std::string_view text)
{
    // Room for the fence that closes a part cut inside a code block.
    constexpr std::size_t part_limit_units = telegram_message_limit_utf16 - closing_fence_units;
    std::vector<std::string> parts;
    std::string current;
    std::size_t current_chars = 0;
    std::size_t current_units = 0;
    std::optional<std::string> fence;

    for_each_telegram_line(text, [&](std::string_view line) {
        std::size_t line_chars = text::char_count(line);
        std::size_t line_units = sent_units(line);
        if (!current.empty()
            && (current_chars + line_chars + 1 > telegram_part_limit_chars
                || current_units + line_units + 1 > part_limit_units)) {
            if (fence)
                current += "```\n";
            parts.push_back(std::move(current));
            current.clear();
            current_chars = 0;
            current_units = 0;
            if (fence) {
                current = *fence + "\n";
                current_chars = text::char_count(current);
                current_units = sent_units(*fence) + 1;
            }
        }
        if (line_chars > telegram_part_limit_chars || line_units > part_limit_units) {
            // Each cut looks at no more than one part's length, so a huge line costs linear time.
            // What is left joins the part being filled when it fits there beside the fence line
            // that part may start with; otherwise it too goes as a part of its own.
            for (;;) {
                std::string_view head = longest_head(line, telegram_part_limit_chars, part_limit_units);
                if (head.size() == line.size()) {
                    line_chars = text::char_count(line);
                    line_units = sent_units(line);
                    if (current_chars + line_chars + 1 <= telegram_part_limit_chars
                        && current_units + line_units + 1 <= part_limit_units)
                        break;
                }
                parts.emplace_back(head);
                line.remove_prefix(head.size());
                if (line.empty())
                    return;
            }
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
        current_units += line_units + 1;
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
        append_inline_html(out, line);
        out += '\n';
    });
    if (in_block)
        out += "</pre>";
    out.resize(text::trim_end(out).size());
    return out;
}

}  // namespace kavra::background
