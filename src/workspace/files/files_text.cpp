#include "workspace/files/files_text.hpp"

#include <algorithm>
#include <limits>

#include "core/text.hpp"
#include "core/url_encoding.hpp"

namespace kavra::workspace::files {

std::optional<std::uint64_t> parse_unsigned(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint32_t> parse_unsigned32(std::string_view text)
{
    auto value = parse_unsigned(text);
    if (!value || *value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

std::string_view extension_of(std::string_view name)
{
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

std::optional<std::string> shown_text(std::string_view bytes)
{
    if (bytes.substr(0, std::min<std::size_t>(bytes.size(), 8192)).find('\0') != std::string_view::npos)
        return std::nullopt;
    if (text::is_valid_utf8(bytes))
        return std::string(bytes);
    std::string decoded = to_well_formed_utf8(bytes);
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t replaced = 0;
    for (auto pos = decoded.find(replacement); pos != std::string::npos; pos = decoded.find(replacement, pos + 3))
        ++replaced;
    if (replaced > bytes.size() / 50)
        return std::nullopt;
    return decoded;
}

}  // namespace kavra::workspace::files
