#include "llm/llm_message.hpp"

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
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].role != Role::assistant)
            continue;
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
