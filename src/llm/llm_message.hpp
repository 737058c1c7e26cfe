#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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

// A new tool call id made from `base`, for one that is empty or already used: the characters of
// `base` that every model API takes in an id (ASCII letters, digits, '_' and '-'), or "call"
// when none are left, then "_" and the first number from 2 on that `is_taken` says is free.
std::string fresh_tool_id(std::string_view base, const std::function<bool(std::string_view)>& is_taken);

// Gives every tool call of `messages` an id of its own. The Messages API refuses a request in
// which two calls share an id or one has none, and with the Chat Completions API the model can
// no longer tell which result answers which call. A call whose id is empty or was used by an
// earlier call is renamed (see `fresh_tool_id`), and so is the result that answers it: the first
// result with the old id in the message right after the call's that no earlier call of that
// message took. Unique ids are left as they are.
void make_tool_ids_unique(std::vector<LlmMessage>& messages);

// The tool call ids of one conversation as it is sent request after request (a run's steps):
// each request holds the calls of the one before and a few more, so checking that every id is
// its own need only look at the new calls' ids. Not for use from two threads at once.
class SentToolIds {
public:
    // True when every call of `messages` has an id that is not empty and that no other call
    // of them has: then `make_tool_ids_unique` would leave them as they are. The ids are
    // compared, in order, with the ones of the last call; only those that differ or follow are
    // looked up.
    bool all_own(const std::vector<LlmMessage>& messages);

private:
    void forget_from(std::size_t count);

    std::vector<std::string> ids_;  // the ids of the calls last checked, in order, all their own
    std::unordered_set<std::string> seen_;  // the same ids
};

}  // namespace kavra::llm
