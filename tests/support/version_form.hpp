#pragma once

#include <cstddef>
#include <string_view>

namespace kavra::test {

// Whether `text` has the form of the program's version: three groups of decimal digits
// joined by dots ("0.1.39", "12.0.3"), nothing before or after. Tests check the form, not
// the number, so a release does not have to touch them.
inline bool is_dotted_version(std::string_view text)
{
    std::size_t groups = 0;
    std::size_t digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && digits > 0) {
            ++groups;
            digits = 0;
        } else {
            return false;
        }
    }
    return digits > 0 && groups == 2;
}

}  // namespace kavra::test
