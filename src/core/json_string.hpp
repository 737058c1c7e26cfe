#pragma once

#include <string>
#include <string_view>

// JSON string literals for writers that build large answers or files straight as text, in a
// fixed key order, as the JSON library's compact writer would write them.
namespace kavra {

// Appends `text` (valid UTF-8: callers with outside bytes check or repair them first) as a JSON
// string: quotes, backslashes and control characters escaped as the JSON library escapes them
// (\b \f \n \r \t, others as \u00xx), everything else as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kavra
