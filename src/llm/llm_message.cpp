/*
 * Reads text out of content blocks and JSON values, and repairs the tool calls of a message list
 * in place. Both repairs rest on one rule: the results of an assistant message's calls stand in
 * the user message right after it, and nowhere else. `make_tool_ids_unique` walks the whole list
 * and takes new ids from `fresh_tool_id`, while `SentToolIds` remembers the ids between requests,
 * so that an unchanged beginning is only compared.
 */
#include "llm/llm_message.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"

namespace kavra::llm {

bool blocks_are_empty(const std::vector<Block>& blocks)
{
    for (const Block& block : blocks) {
        if (const auto* t = std::get_if<Text>(&block)) {
            if (!text::is_blank(t->text))
                return false;
        } else if (const auto* th = std::get_if<Thinking>(&block)) {
            // Only the signature decides: unsigned reasoning counts as empty whatever its text
            // says.
            if (!th->signature.empty())
                return false;
        } else {
            return false;
        }
    }
    return true;
}

std::string join_text_blocks(const std::vector<Block>& blocks)
{
    std::string out;
    bool first = true;
    for (const Block& block : blocks) {
        const auto* t = std::get_if<Text>(&block);
        // Skipped before the separator is added, so "a", " ", "b" gives "a\n\nb" without a doubled
        // gap.
        if (!t || text::is_blank(t->text))
            continue;
        if (!first)
            out += "\n\n";
        out += t->text;
        first = false;
    }
    return out;
}

std::string value_text(const Json* value)
{
    if (!value)
        return {};
    if (value->is_string())
        return value->get<std::string>();
    std::string out;
    if (!value->is_array())
        return out;
    for (const Json& item : *value) {
        if (item.is_string()) {
            out += item.get_ref<const std::string&>();
        } else if (item.is_object()) {
            // The item's "type" is not looked at, and nothing is put between items: ["a", {"text":
            // "b"}, 5] gives "ab".
            auto it = item.find("text");
            if (it != item.end() && it->is_string())
                out += it->get_ref<const std::string&>();
        }
    }
    return out;
}

std::optional<ContentText> content_block_from_json(const Json& block)
{
    if (!block.is_object())
        return std::nullopt;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string())
        return std::nullopt;
    // The pointer returned leads into `block`; the text is copied only when a ContentText is built
    // from it.
    auto non_empty = [&](const char* key) -> const std::string* {
        auto it = block.find(key);
        if (it == block.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
            return nullptr;
        return it->get_ptr<const std::string*>();
    };
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "text") {
        if (const std::string* t = non_empty("text"))
            return ContentText{ContentText::Kind::reply, *t};
    } else if (kind == "thinking") {
        if (const std::string* t = non_empty("thinking"))
            return ContentText{ContentText::Kind::reasoning, *t};
    }
    return std::nullopt;
}

void close_dangling_tool_uses(std::vector<LlmMessage>& messages)
{
    // Goes by index and reads the size anew each time, because the insertion below grows the
    // vector and may move its elements.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].role != Role::assistant)
            continue;
        // A result further down the list does not count: the call is then still treated as
        // unanswered.
        const bool user_follows = i + 1 < messages.size() && messages[i + 1].role == Role::user;
        std::set<std::string> answered;
        if (user_follows) {
            for (const Block& block : messages[i + 1].blocks) {
                if (const auto* r = std::get_if<ToolResult>(&block))
                    answered.insert(r->tool_use_id);
            }
        }
        std::vector<Block> missing;
        for (const Block& block : messages[i].blocks) {
            const auto* use = std::get_if<ToolUse>(&block);
            if (use && !answered.contains(use->id))
                missing.push_back(ToolResult{use->id, "Не выполнено: ответ остановили раньше.", true});
        }
        if (missing.empty())
            continue;
        if (user_follows) {
            auto& blocks = messages[i + 1].blocks;
            // Put at the front in the order of the calls, so the results also come before any text
            // the user wrote in that message.
            blocks.insert(blocks.begin(), std::make_move_iterator(missing.begin()),
                          std::make_move_iterator(missing.end()));
        } else {
            messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                            LlmMessage{Role::user, std::move(missing)});
            ++i;  // the inserted message answers the calls; it is never examined itself
        }
    }
}

}  // namespace kavra::llm

namespace kavra::llm {

std::string fresh_tool_id(std::string_view base, const std::function<bool(std::string_view)>& is_taken)
{
    std::string stem;
    for (char c : base) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (plain)
            stem += c;
    }
    if (stem.empty())
        stem = "call";
    // Ends only once `is_taken` answers false. With "a_2" taken, base "a" gives "a_3"; base "a.b"
    // gives "ab_2", and an empty base "call_2".
    for (unsigned n = 2;; ++n) {
        std::string id = stem + "_" + std::to_string(n);
        if (!is_taken(id))
            return id;
    }
}

void make_tool_ids_unique(std::vector<LlmMessage>& messages)
{
    // Every id of the request is reserved up front, so a new id never takes one that a later
    // call still carries.
    std::set<std::string, std::less<>> taken;
    for (const LlmMessage& message : messages)
        for (const Block& block : message.blocks)
            if (const auto* use = std::get_if<ToolUse>(&block); use && !use->id.empty())
                taken.insert(use->id);
    // The transparent `std::less<>` of the set allows a lookup by string_view without building a
    // string.
    const auto is_taken = [&](std::string_view id) { return taken.contains(id); };

    // Unlike `taken`, holds only the ids of calls already passed, so the first call with an id
    // keeps it and the later ones are renamed.
    std::set<std::string, std::less<>> used;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].role != Role::assistant)
            continue;
        struct Call {
            std::string sent_as;  // the id as stored
            std::string id;       // the id sent
            bool answered = false;
        };
        std::vector<Call> calls;
        bool renamed = false;
        for (Block& block : messages[i].blocks) {
            auto* use = std::get_if<ToolUse>(&block);
            if (!use)
                continue;
            Call call{use->id, use->id};
            if (use->id.empty() || used.contains(use->id)) {
                call.id = fresh_tool_id(use->id, is_taken);
                // Reserved at once: of three calls "a", the second becomes "a_2" and the third
                // "a_3".
                taken.insert(call.id);
                use->id = call.id;
                renamed = true;
            }
            used.insert(call.id);
            calls.push_back(std::move(call));
        }
        if (!renamed || i + 1 >= messages.size() || messages[i + 1].role != Role::user)
            continue;
        for (Block& block : messages[i + 1].blocks) {
            auto* result = std::get_if<ToolResult>(&block);
            if (!result)
                continue;
            // Calls that kept their id are in the list too, so that they take their own result
            // first. For two calls "a", now "a" and "a_2", the first result "a" stays and the
            // second becomes "a_2".
            for (Call& call : calls) {
                if (!call.answered && call.sent_as == result->tool_use_id) {
                    call.answered = true;
                    result->tool_use_id = call.id;
                    break;
                }
            }
        }
    }
}

// Drops the remembered ids from position `count` on from both containers, which must keep holding
// the same ids.
void SentToolIds::forget_from(std::size_t count)
{
    for (std::size_t i = count; i < ids_.size(); ++i)
        seen_.erase(ids_[i]);
    ids_.resize(std::min(count, ids_.size()));
}

bool SentToolIds::all_own(const std::vector<LlmMessage>& messages)
{
    // The number of calls checked so far. With a, b remembered, a request with a, b, c costs two
    // comparisons and one insertion.
    std::size_t at = 0;
    for (const LlmMessage& message : messages) {
        for (const Block& block : message.blocks) {
            const auto* use = std::get_if<ToolUse>(&block);
            if (!use)
                continue;
            if (at < ids_.size()) {
                if (ids_[at] == use->id) {
                    ++at;
                    continue;
                }
                // The remembered ids from here on are out of date. Were they left in `seen_`, an
                // id that only moved to another place would look like a duplicate. Afterwards
                // `ids_` ends at `at`, so the remaining calls are all looked up.
                forget_from(at);
            }
            if (use->id.empty() || !seen_.insert(use->id).second) {
                // Some call needs a new id: the whole conversation is checked next time.
                forget_from(0);
                return false;
            }
            ids_.push_back(use->id);
            ++at;
        }
    }
    // A conversation that became shorter leaves ids over at the end; they must not clash with
    // calls of the next request.
    forget_from(at);
    return true;
}

}  // namespace kavra::llm
