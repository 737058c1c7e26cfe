/*
 * Cuts the scheme, an optional leading "open" and surplus slashes from the parsed address, and
 * refuses the whole link if any character outside the allowed set is left.
 */
#include "site/deep_link.hpp"

#include <string_view>

#include "core/url.hpp"

namespace kavra::site {

namespace {

std::string_view without_leading_slashes(std::string_view text)
{
    auto first = text.find_first_not_of('/');
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

bool allowed_in_path(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("/-_.?=&%#").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> parse_deep_link(const Url& url)
{
    if (url.scheme() != "kavra")
        return std::nullopt;
    std::string href = url.href();
    std::string_view rest = without_leading_slashes(std::string_view(href).substr(url.scheme().size() + 1));
    constexpr std::string_view open = "open";
    // "open" counts only as a whole segment: "open/c" loses it, while "opened" is kept and gives
    // "/opened".
    if (rest.starts_with(open) && (rest.size() == open.size() || std::string_view("/?#").find(rest[open.size()]) !=
                                                                      std::string_view::npos))
        rest.remove_prefix(open.size());
    // Stripping again makes the path start with exactly one slash: "open//x" gives "/x", not
    // "//x", which a browser would read as a host.
    std::string path = "/" + std::string(without_leading_slashes(rest));
    for (char c : path) {
        if (!allowed_in_path(c))
            return std::nullopt;
    }
    return path;
}

}  // namespace kavra::site
