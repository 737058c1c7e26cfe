#include "docs/cell_number.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "core/text.hpp"

namespace kavra::docs {

namespace {

constexpr std::size_t cell_number_max_bytes = 24;
constexpr std::string_view no_break_space = "\xC2\xA0";

std::string_view without_leading_minus(std::string_view text)
{
    while (text.starts_with('-'))
        text.remove_prefix(1);
    return text;
}

bool is_ascii_digits(std::string_view text)
{
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Thousands groups: the integer part, split at ordinary and no-break spaces, must be a lead of
// one to three bytes and then groups of exactly three digits. A lone group is not examined.
bool groups_are_sound(std::string_view t)
{
    std::string_view integer = without_leading_minus(t.substr(0, t.find_first_of(",.")));
    std::size_t groups = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t stop = start;
        std::size_t skip = 0;
        while (stop < integer.size()) {
            if (integer[stop] == ' ') {
                skip = 1;
                break;
            }
            if (integer.substr(stop).starts_with(no_break_space)) {
                skip = no_break_space.size();
                break;
            }
            ++stop;
        }
        const std::string_view group = integer.substr(start, stop - start);
        ++groups;
        if (groups == 1) {
            if (skip != 0 && (group.empty() || group.size() > 3))
                return false;
        } else if (group.size() != 3 || !is_ascii_digits(group)) {
            return false;
        }
        if (skip == 0)
            return true;
        start = stop + skip;
    }
}

std::string without_white_space(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            // ASCII white space is the tab to carriage return and the space.
            if (byte != ' ' && (byte < '\t' || byte > '\r'))
                out += static_cast<char>(byte);
            ++pos;
            continue;
        }
        const text::Utf8Char c = text::decode_at(text, pos);
        if (!c.valid || !text::is_white_space(c.value))
            out.append(text.substr(pos, c.length));
        pos += c.length;
    }
    return out;
}

}  // namespace

std::optional<std::string> cell_number_text(std::string_view input)
{
    const std::string_view t = text::trim(input);
    if (t.empty() || t.size() > cell_number_max_bytes || t.starts_with('+'))
        return std::nullopt;
    // Every number starts with a sign, a digit or a separator (the compact form starts where
    // the trimmed text does): ordinary words stop here.
    if (std::string_view("-0123456789.,").find(t.front()) == std::string_view::npos)
        return std::nullopt;
    if (!groups_are_sound(t))
        return std::nullopt;

    std::string compact = without_white_space(t);
    const bool percent = compact.ends_with('%');
    if (percent)
        compact.pop_back();
    const std::string_view unsigned_part = without_leading_minus(compact);
    if (unsigned_part.size() >= 2 && unsigned_part[0] == '0' && unsigned_part[1] != ',' && unsigned_part[1] != '.')
        return std::nullopt;
    if (compact.find('.') == std::string::npos) {
        if (const std::size_t comma = compact.find(','); comma != std::string::npos)
            compact[comma] = '.';
    }

    double value = 0;
    const char* const end = compact.data() + compact.size();
    const auto parsed = std::from_chars(compact.data(), end, value, std::chars_format::general);
    if (compact.empty() || parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(value))
        return std::nullopt;
    if (!percent)
        return compact;

    // Shortest round-trip form in fixed notation: no exponent, however small the value.
    std::array<char, 400> buffer;
    const auto printed = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value / 100, std::chars_format::fixed);
    if (printed.ec != std::errc())
        return std::nullopt;
    return std::string(buffer.data(), printed.ptr);
}

}  // namespace kavra::docs
