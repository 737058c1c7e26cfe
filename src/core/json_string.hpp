#pragma once

#include <string>
#include <string_view>

// JSON string literals for writers that build large answers or files straight as text, in a
// fixed key order, as the JSON library's compact writer would write them: quotes, backslashes
// and control characters escaped as the library escapes them (\b \f \n \r \t, others as
// \u00xx), everything else, other scripts included, as it is.
namespace kavra {

// Appends `text`, which must be valid UTF-8 (callers with outside bytes check or repair them
// first, or use one of the two below).
void append_json_string(std::string& out, std::string_view text);

// Appends `text` when it is valid UTF-8, checking and escaping in one pass. Invalid UTF-8
// appends nothing and gives false.
bool append_valid_json_string(std::string& out, std::string_view text);

// Appends `text` with every invalid UTF-8 sequence replaced by U+FFFD, as the JSON library's
// writer replaces them. False when something was replaced.
bool append_json_string_repaired(std::string& out, std::string_view text);

}  // namespace kavra
