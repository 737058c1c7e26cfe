#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/attachment.hpp"
#include "llm/llm_message.hpp"

namespace kavra::llm {

// Screenshots attached to tool results, shared by every message of one history so that only
// the newest ones are sent: the first `stale` screenshots met are left out.
struct ScreenshotContext {
    ReadAttachment read;
    std::size_t stale = 0;
    std::size_t seen = 0;
};

// Turns the stored content blocks of an assistant message into model messages that alternate
// between assistant (text, reasoning, tool calls, server blocks) and user (tool results with
// their screenshots, notes the user sent while the answer was written). Blocks that are not
// objects or have no non-empty text "type" are skipped. Fails only with an error of `read`.
Result<std::vector<LlmMessage>> to_llm_messages(const std::vector<Json>& blocks, ScreenshotContext& screenshots);

// True for a stored block that is a tool result with a screenshot ("image" present, not null).
bool has_screenshot(const Json& block);

}  // namespace kavra::llm
