/*
 * Builds the JSON replies for chats, metas and attachments out of the store's records. Both chat
 * forms lay the meta's keys directly into the chat object and add a messages list beside them;
 * they differ in whether each message is copied or moved into the reply. Strings pass through
 * text_value, so the reply holds valid UTF-8 whatever the record held.
 */
#include "chats/records.hpp"

#include <utility>

#include "core/text.hpp"

// The records' JSON forms at the command boundary.
namespace kavra::chats {

namespace {

// Strings from outside the JSON readers (paths made from file names) may hold invalid UTF-8;
// the reply carries them repaired, as the chat file does.
Json text_value(std::string_view text)
{
    if (text::is_valid_utf8(text))
        return Json(std::string(text));
    return Json(text::to_valid_utf8(text));
}

// Chosen for strings that are given up: a valid one moves into the reply, while an invalid one
// still costs a repaired copy.
Json text_value(std::string&& text)
{
    if (text::is_valid_utf8(text))
        return Json(std::move(text));
    return Json(text::to_valid_utf8(text));
}

// Writes into an object the caller made, so a chat reply and a list row share the same meta keys.
// Optional members that are unset, an empty allow list and a false archived flag leave their key
// out; pinned is written even when false.
void put_meta_members(Json& out, const LocalChatMeta& meta)
{
    out["id"] = text_value(meta.id);
    out["title"] = text_value(meta.title);
    out["providerId"] = text_value(meta.provider_id);
    out["model"] = text_value(meta.model);
    out["pinned"] = meta.pinned;
    out["createdAt"] = meta.created_at;
    out["updatedAt"] = meta.updated_at;
    if (meta.cwd)
        out["cwd"] = text_value(*meta.cwd);
    if (meta.mode)
        out["mode"] = text_value(*meta.mode);
    if (!meta.allow.empty()) {
        Json allow = Json::array();
        for (const auto& rule : meta.allow)
            allow.push_back(text_value(rule));
        out["allow"] = std::move(allow);
    }
    if (meta.todos)
        out["todos"] = *meta.todos;
    if (meta.archived)
        out["archived"] = true;
    if (meta.group)
        out["group"] = text_value(*meta.group);
}

template<typename Text>
Json optional_text_value(Text&& text)
{
    // Forwarding the optional itself makes the dereference an rvalue for a moved message, which
    // selects the moving text_value. An unset value becomes null here rather than a missing key.
    return text ? text_value(*std::forward<Text>(text)) : Json(nullptr);
}

// One body for both forms of a message: `Message` is `const LocalMessage&`, whose values are
// copied, or `LocalMessage&&`, whose strings and carried values move into the reply (an
// answer can be tens of megabytes).
template<typename Message>
Json message_to_json(Message&& message)
{
    auto&& m = std::forward<Message>(message);
    using Source = decltype(m);
    // Each forward below gives up a single member, so the members not yet read are still whole.
    // Reading one member twice after its forward would find it emptied.
    Json out = Json::object();
    out["id"] = text_value(std::forward<Source>(m).id);
    out["role"] = text_value(std::forward<Source>(m).role);
    out["content"] = text_value(std::forward<Source>(m).content);
    out["reasoning"] = text_value(std::forward<Source>(m).reasoning);
    out["model"] = optional_text_value(std::forward<Source>(m).model);
    out["status"] = text_value(std::forward<Source>(m).status);
    out["error"] = optional_text_value(std::forward<Source>(m).error);
    Json attachments = Json::array();
    for (const auto& attachment : m.attachments)
        attachments.push_back(attachment_to_json(attachment));
    out["attachments"] = std::move(attachments);
    out["createdAt"] = m.created_at;
    // The test runs before the value is moved out, and a message without usage shows null, whereas
    // empty sources and blocks leave out their keys.
    out["usage"] = m.usage ? *std::forward<Source>(m).usage : Json(nullptr);
    if (!m.sources.empty())
        out["sources"] = Json(std::forward<Source>(m).sources);
    if (!m.blocks.empty())
        out["blocks"] = Json(std::forward<Source>(m).blocks);
    return out;
}

}  // namespace

Json attachment_to_json(const Attachment& attachment)
{
    Json out = Json::object();
    out["path"] = text_value(attachment.path);
    out["name"] = text_value(attachment.name);
    out["mime"] = text_value(attachment.mime);
    if (attachment.size)
        out["size"] = *attachment.size;
    return out;
}

Json meta_to_json(const LocalChatMeta& meta)
{
    Json out = Json::object();
    put_meta_members(out, meta);
    return out;
}

Json chat_to_json(const LocalChat& chat)
{
    Json out = Json::object();
    put_meta_members(out, chat.meta);
    Json messages = Json::array();
    for (const auto& message : chat.messages)
        messages.push_back(message_to_json(message));
    out["messages"] = std::move(messages);
    return out;
}

Json chat_to_json(LocalChat&& chat)
{
    Json out = Json::object();
    put_meta_members(out, chat.meta);
    Json messages = Json::array();
    // The list is sized through the underlying array, so that adding messages does not regrow it.
    messages.get_ref<Json::array_t&>().reserve(chat.messages.size());
    for (auto& message : chat.messages)
        messages.push_back(message_to_json(std::move(message)));
    out["messages"] = std::move(messages);
    return out;
}

}  // namespace kavra::chats
