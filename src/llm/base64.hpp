#pragma once

#include <string>
#include <string_view>

namespace kavra::llm {

// Standard Base64 (the "+/" alphabet) with "=" padding.
std::string base64_encode(std::string_view bytes);

}  // namespace kavra::llm
