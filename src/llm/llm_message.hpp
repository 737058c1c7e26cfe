#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace kavra::llm {

// The content blocks of a model message. Member names follow the Anthropic Messages API.
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
// Image bytes in standard Base64; `media_type` always comes from `sniff_image_mime`.
struct Image {
    std::string data;
    std::string media_type;
    bool operator==(const Image&) const = default;
};
// Reasoning of an earlier answer with the provider's signature (may be empty).
struct Thinking {
    std::string thinking;
    std::string signature;
    bool operator==(const Thinking&) const = default;
};
struct ToolUse {
    std::string id;
    std::string name;
    Json input = Json::object();
    bool operator==(const ToolUse&) const = default;
};
struct ToolResult {
    std::string tool_use_id;
    std::string content;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
};
// Any other block kind (server tool calls and results, redacted reasoning), sent unchanged.
struct Server {
    Json block;
    bool operator==(const Server&) const = default;
};

using Block = std::variant<Text, Image, Thinking, ToolUse, ToolResult, Server>;

enum class Role { user, assistant };

// One message of a model call. There is no system role: the system text travels beside.
struct LlmMessage {
    Role role = Role::user;
    std::vector<Block> blocks;
    bool operator==(const LlmMessage&) const = default;
};

// The messages of one call and its optional system text. An absent system text is left out
// of the request body; an empty one is sent.
struct Conversation {
    std::vector<LlmMessage> messages;
    std::optional<std::string> system;
};

// True when every block is empty: a Text blank after trimming, or an unsigned Thinking.
// An empty list is empty.
bool blocks_are_empty(const std::vector<Block>& blocks);

// The texts of the non-blank Text blocks, untrimmed, joined with "\n\n".
std::string join_text_blocks(const std::vector<Block>& blocks);

// A JSON text itself; an array's text items and the text "text" members of its object items,
// concatenated; "" for anything else and for none.
std::string value_text(const Json* value);

// The text of a reply's "text" or "thinking" block.
struct ContentText {
    enum class Kind { reply, reasoning };
    Kind kind = Kind::reply;
    std::string text;
};
// A "text" block with a non-empty "text" gives reply text; a "thinking" block with a
// non-empty "thinking" gives reasoning text; anything else nothing.
std::optional<ContentText> content_block_from_json(const Json& block);

// Answers every tool call that has no result in the message right after it with
// "Не выполнено: ответ остановили раньше." (an error result), placed before the results that
// message already holds, or in a new user message after the call when none follows.
void close_dangling_tool_uses(std::vector<LlmMessage>& messages);

}  // namespace kavra::llm
