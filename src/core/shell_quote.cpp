/*
 * Closes the quotes, adds an escaped quote and reopens them: `it's` gives `'it'\''s'`.
 */
#include "core/shell_quote.hpp"

namespace kavra {

std::string sh_quote(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

}  // namespace kavra
