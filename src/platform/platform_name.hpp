#pragma once

#include <string_view>

namespace kavra::platform {

// The one place that names the platform we run on: the user agent's second placeholder,
// `app_info.platform`, the sign-in `platform` and texts shown to models.
inline constexpr std::string_view platform_name = "Linux";
inline constexpr std::string_view platform_id = "linux";

}  // namespace kavra::platform
