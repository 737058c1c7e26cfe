/*
 * Splits text into lines, finds a name's extension and decides whether bytes can be shown as text;
 * the three functions are independent and hold no state.
 */
#include "workspace/files/files_text.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/url_encoding.hpp"

namespace kavra::workspace::files {

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Empty text gives one empty line; the views point into `text`, so its owner must outlive
    // them.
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
    // Folders go first, so the dot in v1.2/README is not taken for an extension.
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
    // 1,000 bytes may hold 20 replacements but not 21; under 50 bytes, one is too many.
    if (replaced > bytes.size() / 50)
        return std::nullopt;
    return decoded;
}

}  // namespace kavra::workspace::files
