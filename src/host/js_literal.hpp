#pragma once

#include <string>
#include <string_view>

namespace kavra::host {

// A JavaScript string literal (double-quoted) whose value is `json_text`, for pages to read
// with `JSON.parse(<literal>)`. Ill-formed UTF-8 becomes U+FFFD; the quotation mark, the
// reverse solidus, control characters, "<", U+2028 and U+2029 are escaped, so the literal is
// also valid JSON and safe inside any script text.
std::string js_string_literal_of_json(std::string_view json_text);

}  // namespace kavra::host
