#pragma once

#include <string>
#include <system_error>

// The reason of a failed file or process operation in words the user reads. The system's own
// texts are English; the common ones are said in Russian here, the rare rest keep the system's
// text so nothing is lost.
namespace kavra {

// The reason for an errno value, e.g. "имя слишком длинное" for ENAMETOOLONG.
std::string system_reason(int error_number);

// The same for an error code of the system or generic category (what std::filesystem gives);
// another category keeps its own text.
std::string system_reason(const std::error_code& error);

}  // namespace kavra
