#pragma once

#include <optional>
#include <string>

namespace kavra::text {

// The system prompt of a chat: the memory section (when present) and the chat's own system
// text trimmed (left out when blank), joined with "\n\n"; none when neither is there.
std::optional<std::string> compose_system_prompt(const std::optional<std::string>& memory,
                                                 const std::optional<std::string>& own);

}  // namespace kavra::text
