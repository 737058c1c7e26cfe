#pragma once

#include <string>

namespace kavra::http {

// A status as code and standard reason phrase ("404 Not Found"), whatever reason the server
// wrote; the bare code when the status has no registered phrase.
std::string status_text(long status);

}  // namespace kavra::http
