#pragma once

#include <optional>
#include <string>

namespace kavra::ext {

class Memory;

// The memory section of a system prompt: the trimmed about text and, when `include_notes` is
// set, the notes in display order, bounded to 16384 bytes in all; none when there is nothing to
// include (and none without a memory store). Never fails: unreadable memory files count as
// empty. Blocking: call on the blocking pool.
std::optional<std::string> memory_prompt_context(const Memory* memory, bool include_notes);

}  // namespace kavra::ext
