/*
 * Quotes remote folders so that the far shell still expands the home folder, and shortens long
 * texts.
 */
#include "workspace/remote/shell_quote.hpp"

#include "core/text.hpp"

namespace kavra::workspace {

std::string sh_path(std::string_view text)
{
    text = text::trim(text);
    if (text.empty() || text == "~")
        return "\"$HOME\"";
    if (text.starts_with("~/"))
        return "\"$HOME\"/" + sh_quote(text.substr(2));
    return sh_quote(text);
}

std::string shorten_text(std::string_view text, std::size_t n)
{
    text = text::trim(text);
    if (text::char_count(text) <= n)
        return std::string(text);
    // The mark comes on top of the limit: "abcdef" with n = 3 gives "abc…".
    return std::string(text::take_chars(text, n)) + "…";
}

}  // namespace kavra::workspace
