#pragma once

#include <string>
#include <string_view>

namespace kavra::docs {

// Text made fit for XML content and attribute values: the control characters XML cannot hold or
// that would only clutter a document (U+0000–U+0008, U+000B–U+001F with the carriage return,
// U+007F–U+009F) are dropped; then "&", "<", ">" and '"' become entities. Tab, line feed and the
// apostrophe stay. Pure.
std::string xml_escape(std::string_view text);

// The same, appended to `out`.
void append_xml_escaped(std::string& out, std::string_view text);

}  // namespace kavra::docs
