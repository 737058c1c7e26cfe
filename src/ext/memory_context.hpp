#pragma once

#include <optional>
#include <string>

namespace kavra::ext {

class Memory;

// The memory section of a system prompt, with the user's notes when `include_notes` is set;
// none when there is nothing to include. Never fails: unreadable memory files count as empty.
// FIXME: answers nothing until the memory store exists.
inline std::optional<std::string> memory_prompt_context(const Memory* /*memory*/, bool /*include_notes*/)
{
    return std::nullopt;
}

}  // namespace kavra::ext
