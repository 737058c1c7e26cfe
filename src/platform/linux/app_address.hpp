#pragma once

#include <string_view>

namespace kavra::platform::linux_shell {

// The origin of the program's own pages, and the start of every page address under it.
inline constexpr std::string_view app_origin = "kavra-app://localhost";
inline constexpr std::string_view app_page_prefix = "kavra-app://localhost/";

}  // namespace kavra::platform::linux_shell
