#pragma once

#include <string>
#include <string_view>

namespace kavra {

// A value spliced into a command for a POSIX shell: the text in single quotes, each "'" inside
// written as '\''. Always quotes, also a plain word and the empty text ('').
std::string sh_quote(std::string_view text);

}  // namespace kavra
