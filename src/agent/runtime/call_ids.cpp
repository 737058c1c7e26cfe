/*
 * Keeps a set of the chat's tool call ids under one mutex: `note_blocks` fills it from existing
 * blocks and `claim` adds each id it gives out, so existing blocks must be noted before the first
 * claim or one of their ids could be given out again.
 */
#include "agent/runtime/call_ids.hpp"

#include "llm/llm_message.hpp"

namespace kavra::agent {

namespace {

// Sub-agents run no sub-agents of their own, so their calls sit one level down at most.
constexpr int max_depth = 2;

const std::string* string_member(const Json& block, const char* key)
{
    auto it = block.find(key);
    return it != block.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

void CallIds::note_blocks(const std::vector<Json>& blocks)
{
    std::lock_guard held(mutex_);
    note_locked(blocks, 0);
}

// The caller must hold `mutex_`, which is not recursive, so nested steps come back here and not to
// `note_blocks`. The steps of a top-level result are read at depth 1, where 1 + 1 < 2 fails, so
// results inside them are not opened.
void CallIds::note_locked(const std::vector<Json>& blocks, int depth)
{
    for (const Json& block : blocks) {
        if (!block.is_object())
            continue;
        const std::string* type = string_member(block, "type");
        if (!type)
            continue;
        if (*type == "tool_use" || *type == "server_tool_use") {
            if (const std::string* id = string_member(block, "id"); id && !id->empty())
                taken_.insert(*id);
        } else if (*type == "tool_result" && depth + 1 < max_depth) {
            auto meta = block.find("meta");
            if (meta == block.end() || !meta->is_object())
                continue;
            auto steps = meta->find("steps");
            if (steps != meta->end() && steps->is_array())
                note_locked(steps->get_ref<const Json::array_t&>(), depth + 1);
        }
    }
}

std::string CallIds::claim(std::string_view server_id)
{
    // Test and insert share one lock: of two sub-agents claiming a free "call_0" at once, one gets
    // it and the other a new id.
    std::lock_guard held(mutex_);
    std::string id;
    if (!server_id.empty() && !taken_.contains(server_id))
        id = std::string(server_id);
    else
        id = llm::fresh_tool_id(server_id, [this](std::string_view candidate) { return taken_.contains(candidate); });
    taken_.insert(id);
    return id;
}

}  // namespace kavra::agent
