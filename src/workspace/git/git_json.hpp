#pragma once

#include <string>
#include <string_view>

// The git panel's answers are large (a status of thousands of files, a history of 500 commits)
// and keep their key order, so they are written straight as JSON text, as the dispatcher's
// compact writer would write them.
namespace kavra::workspace {

// Appends `text` (valid UTF-8) as a JSON string: quotes, backslashes and control characters
// escaped, everything else as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kavra::workspace
