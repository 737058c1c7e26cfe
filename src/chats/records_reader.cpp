/*
 * Turns JSON text, or an argument already parsed, into the store's records. The readers of bytes
 * parse a document of their own and wrap its objects in an ObjectView; chat_from_json wraps the
 * caller's value instead. One function per record then asks the view for each key by name, through
 * helpers that settle what absent, null and wrongly typed mean for that kind of field. The first
 * failure ends the read and travels up as an Error naming the field; the readers of bytes reduce
 * it to none, while chat_from_json hands it on.
 */
#include "chats/records.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

// Reading chat files, the index document and command arguments: a DOM built with the nesting
// limit applied while reading and the repeated keys of the objects near the top noted, since
// the DOM itself keeps only the last value of a repeated key; then each record's table read
// key by key.
namespace kavra::chats {

namespace {

// Record objects never stand deeper than this (a message's attachment in an old chat file:
// chat, messages, message, attachments, attachment); deeper objects are carried values.
constexpr std::size_t tracked_levels = 5;

// Exactly one JSON value, white space around it allowed; invalid UTF-8 is refused.
std::optional<JsonDocument> parse_document(std::string_view text)
{
    // Repeated keys are noted rather than refused, because one inside a carried value is allowed.
    // ObjectView::get refuses those that belong to a record.
    auto document = parse_json_document(text, JsonReadOptions{
                                                  .max_depth = max_record_depth,
                                                  .duplicates = DuplicateKeys::note,
                                                  .noted_levels = tracked_levels,
                                              });
    if (!document)
        return std::nullopt;
    return std::move(*document);
}

// The same error code serves command arguments too; there the save command uses only the message.
Error unreadable(std::string reason)
{
    return Error(ErrorCode::corrupt_file, std::move(reason));
}

// Whether a record's strings and carried values may be moved out of the DOM it is read from:
// only out of a document the reader parsed itself and drops afterwards. A chat's answer can be
// tens of megabytes, and a copy of it is a copy the allocator may keep.
enum class Values { copy, take };

// One object of a record table, with what is known of its repeated keys.
struct ObjectView {
    // A reference into the DOM, so the document must outlive the view and each view made from it.
    const Json& object;
    const RepeatedKeys* duplicates;  // null at the command boundary
    // The object's path in the document, empty for the outermost one, under which its repeated
    // keys are looked up. It must follow the real nesting, or a repeated key would go unnoticed.
    std::string pointer;
    std::string where;  // prefix of reasons, e.g. "messages[2]: "
    Values values = Values::copy;

    // Makes the view of one item in a list of this object. For the chat's third message the
    // pointer is /messages/2 and the reason prefix is "messages[2]: "; its first attachment then
    // gets /messages/2/attachments/0 and "messages[2]: attachments[0]: ". The item inherits the
    // copy or take choice, as it lies in the same document.
    ObjectView child(const Json& value, std::string_view key, std::size_t index) const
    {
        std::string p = pointer + "/" + std::string(key) + "/" + std::to_string(index);
        std::string w = where + std::string(key) + "[" + std::to_string(index) + "]: ";
        return ObjectView{value, duplicates, std::move(p), std::move(w), values};
    }

    // A value of this object as the record keeps it: moved out when the document is the
    // reader's own (each key is read once, so nothing reads the emptied value again).
    Json take(const Json& value) const
    {
        // Casting const away is allowed here because the views that ask for take are built over a
        // local document that is not const itself.
        if (values == Values::take)
            return std::move(const_cast<Json&>(value));
        return value;
    }
    // The value must be a string already; the callers below test that first, so that a wrong type
    // becomes a reason naming the field.
    std::string take_string(const Json& value) const
    {
        if (values == Values::take)
            return std::move(const_cast<Json&>(value).get_ref<std::string&>());
        return value.get<std::string>();
    }

    // With the prefix "messages[2]: ", the text "missing field" and the key id, the reason reads:
    // messages[2]: missing field `id`.
    Error fail(std::string_view text, std::string_view key) const
    {
        return unreadable(where + std::string(text) + " `" + std::string(key) + "`");
    }

    // A key of the record's table: absent gives null; standing twice makes it unreadable.
    Result<const Json*> get(std::string_view key) const
    {
        // Asked before the lookup, since find() would return the last of the repeated values as if
        // it stood alone. At the command boundary there are no notes and the test is skipped.
        if (duplicates && duplicates->contains(pointer, key))
            return fail("duplicate field", key);
        auto it = object.find(key);
        if (it == object.end())
            return static_cast<const Json*>(nullptr);
        return &*it;
    }
};

// Puts the expected type in front of the field name, as in: invalid type, expected a string, for
// field `title`.
Error wrong_type(const ObjectView& view, std::string_view key, std::string_view expected)
{
    return view.fail(std::string("invalid type, expected ") + std::string(expected) + ", for field", key);
}

// For fields a record cannot do without. An explicit null is a wrong type here, not a missing
// field, and an empty string is accepted.
Result<std::string> required_string(const ObjectView& view, std::string_view key)
{
    auto value = view.get(key);
    if (!value)
        return std::move(value).error();
    if (!*value)
        return view.fail("missing field", key);
    if (!(*value)->is_string())
        return wrong_type(view, key, "a string");
    return view.take_string(**value);
}

// An absent key gives an empty string, so a record that lacks the field still reads. An explicit
// null does not count as absent and fails.
Result<std::string> plain_string(const ObjectView& view, std::string_view key)
{
    auto value = view.get(key);
    if (!value)
        return std::move(value).error();
    if (!*value)
        return std::string();
    if (!(*value)->is_string())
        return wrong_type(view, key, "a string");
    return view.take_string(**value);
}

// Absent and null both give none, while an empty string stays a set value.
Result<std::optional<std::string>> optional_string(const ObjectView& view, std::string_view key)
{
    auto value = view.get(key);
    if (!value)
        return std::move(value).error();
    if (!*value || (*value)->is_null())
        return std::optional<std::string>();
    if (!(*value)->is_string())
        return wrong_type(view, key, "a string or null");
    return std::optional<std::string>(view.take_string(**value));
}

// Absent means false. Numbers and null are refused instead of being read as truth values.
Result<bool> boolean(const ObjectView& view, std::string_view key)
{
    auto value = view.get(key);
    if (!value)
        return std::move(value).error();
    if (!*value)
        return false;
    if (!(*value)->is_boolean())
        return wrong_type(view, key, "a boolean");
    return (*value)->get<bool>();
}

// An absent time is 0 and a null one fails, since ms_to_seconds takes only numbers.
Result<std::int64_t> time(const ObjectView& view, std::string_view key)
{
    auto value = view.get(key);
    if (!value)
        return std::move(value).error();
    if (!*value)
        return std::int64_t{0};
    auto seconds = ms_to_seconds(**value);
    // The converter's own reason names no field, so it is replaced by one that does.
    if (!seconds)
        return wrong_type(view, key, "a number");
    return *seconds;
}

// One item that is not a string fails the whole list; a shortened list is never returned. An
// absent key gives an empty list, and null is refused.
Result<std::vector<std::string>> string_list(const ObjectView& view, std::string_view key)
{
    auto value = view.get(key);
    if (!value)
        return std::move(value).error();
    std::vector<std::string> out;
    if (!*value)
        return out;
    if (!(*value)->is_array())
        return wrong_type(view, key, "an array of strings");
    out.reserve((*value)->size());
    for (const Json& item : **value) {
        if (!item.is_string())
            return wrong_type(view, key, "an array of strings");
        out.push_back(view.take_string(item));
    }
    return out;
}

// The value's own shape is not checked, since carried JSON is free. A null becomes none, the same
// state that settle_message leaves for a null usage.
Result<std::optional<Json>> optional_carried(const ObjectView& view, std::string_view key)
{
    auto value = view.get(key);
    if (!value)
        return std::move(value).error();
    if (!*value || (*value)->is_null())
        return std::optional<Json>();
    return std::optional<Json>(view.take(**value));
}

// Only the list itself is checked: its items may be of any JSON type, null included, and keep
// their order. A null in place of the list is refused.
Result<std::vector<Json>> carried_list(const ObjectView& view, std::string_view key)
{
    auto value = view.get(key);
    if (!value)
        return std::move(value).error();
    std::vector<Json> out;
    if (!*value)
        return out;
    if (!(*value)->is_array())
        return wrong_type(view, key, "an array");
    out.reserve((*value)->size());
    for (const Json& item : **value)
        out.push_back(view.take(item));
    return out;
}

// Unsigned 64-bit integers only: no sign, no fraction, no exponent.
std::optional<std::uint64_t> as_u64(const Json& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    // A value that was not parsed from text may hold a non-negative integer in signed form, so 5
    // is accepted either way. For -1 and 5.0 the result is none.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Only path is required; name and mime fall back to empty strings. The object test comes first
// because the key lookups below expect an object.
Result<Attachment> read_attachment_object(const ObjectView& view)
{
    if (!view.object.is_object())
        return unreadable(view.where + "invalid type, expected an object");
    Attachment attachment;
    auto path = required_string(view, "path");
    if (!path)
        return std::move(path).error();
    attachment.path = std::move(*path);
    auto name = plain_string(view, "name");
    if (!name)
        return std::move(name).error();
    attachment.name = std::move(*name);
    auto mime = plain_string(view, "mime");
    if (!mime)
        return std::move(mime).error();
    attachment.mime = std::move(*mime);
    auto size = view.get("size");
    if (!size)
        return std::move(size).error();
    // Size may be absent or null, and both leave it unset, which keeps an unknown size apart from
    // a size of 0.
    if (*size && !(*size)->is_null()) {
        auto n = as_u64(**size);
        if (!n)
            return wrong_type(view, "size", "an unsigned integer");
        attachment.size = *n;
    }
    return attachment;
}

// Reads the fields one by one and stops at the first bad one, so the order of the reads decides
// which reason is reported when several fields are wrong. The fields id, role and status must be
// present; the others have a default. Keys not asked for, such as the type tag of a chat file's
// line, are passed over.
Result<LocalMessage> read_message_object(const ObjectView& view)
{
    if (!view.object.is_object())
        return unreadable(view.where + "invalid type, expected an object");
    LocalMessage message;
    auto id = required_string(view, "id");
    if (!id)
        return std::move(id).error();
    message.id = std::move(*id);
    auto role = required_string(view, "role");
    if (!role)
        return std::move(role).error();
    message.role = std::move(*role);
    auto content = plain_string(view, "content");
    if (!content)
        return std::move(content).error();
    message.content = std::move(*content);
    auto reasoning = plain_string(view, "reasoning");
    if (!reasoning)
        return std::move(reasoning).error();
    message.reasoning = std::move(*reasoning);
    auto model = optional_string(view, "model");
    if (!model)
        return std::move(model).error();
    message.model = std::move(*model);
    auto status = required_string(view, "status");
    if (!status)
        return std::move(status).error();
    message.status = std::move(*status);
    auto error = optional_string(view, "error");
    if (!error)
        return std::move(error).error();
    message.error = std::move(*error);

    auto attachments = view.get("attachments");
    if (!attachments)
        return std::move(attachments).error();
    // An absent list leaves the message without attachments, but null is refused, unlike for
    // usage.
    if (*attachments) {
        if (!(*attachments)->is_array())
            return wrong_type(view, "attachments", "an array");
        std::size_t index = 0;
        for (const Json& item : **attachments) {
            // The index advances with each item, so the child's pointer and reason prefix name the
            // item being read. One unreadable attachment fails the whole message.
            auto attachment = read_attachment_object(view.child(item, "attachments", index++));
            if (!attachment)
                return std::move(attachment).error();
            message.attachments.push_back(std::move(*attachment));
        }
    }

    auto created = time(view, "createdAt");
    if (!created)
        return std::move(created).error();
    message.created_at = *created;
    auto usage = optional_carried(view, "usage");
    if (!usage)
        return std::move(usage).error();
    message.usage = std::move(*usage);
    auto sources = carried_list(view, "sources");
    if (!sources)
        return std::move(sources).error();
    message.sources = std::move(*sources);
    auto blocks = carried_list(view, "blocks");
    if (!blocks)
        return std::move(blocks).error();
    message.blocks = std::move(*blocks);
    return message;
}

// Only id is required. As unknown keys are ignored, the same function reads a meta line, an index
// entry with its stamp, and a whole chat object with its messages: in all of them the meta's keys
// stand directly in the object.
Result<LocalChatMeta> read_meta_object(const ObjectView& view)
{
    if (!view.object.is_object())
        return unreadable(view.where + "invalid type, expected an object");
    LocalChatMeta meta;
    auto id = required_string(view, "id");
    if (!id)
        return std::move(id).error();
    meta.id = std::move(*id);
    auto title = plain_string(view, "title");
    if (!title)
        return std::move(title).error();
    meta.title = std::move(*title);
    auto provider = plain_string(view, "providerId");
    if (!provider)
        return std::move(provider).error();
    meta.provider_id = std::move(*provider);
    auto model = plain_string(view, "model");
    if (!model)
        return std::move(model).error();
    meta.model = std::move(*model);
    auto pinned = boolean(view, "pinned");
    if (!pinned)
        return std::move(pinned).error();
    meta.pinned = *pinned;
    auto created = time(view, "createdAt");
    if (!created)
        return std::move(created).error();
    meta.created_at = *created;
    auto updated = time(view, "updatedAt");
    if (!updated)
        return std::move(updated).error();
    meta.updated_at = *updated;
    auto cwd = optional_string(view, "cwd");
    if (!cwd)
        return std::move(cwd).error();
    meta.cwd = std::move(*cwd);
    auto mode = optional_string(view, "mode");
    if (!mode)
        return std::move(mode).error();
    meta.mode = std::move(*mode);
    auto allow = string_list(view, "allow");
    if (!allow)
        return std::move(allow).error();
    meta.allow = std::move(*allow);
    auto todos = optional_carried(view, "todos");
    if (!todos)
        return std::move(todos).error();
    meta.todos = std::move(*todos);
    auto archived = boolean(view, "archived");
    if (!archived)
        return std::move(archived).error();
    meta.archived = *archived;
    auto group = optional_string(view, "group");
    if (!group)
        return std::move(group).error();
    meta.group = std::move(*group);
    return meta;
}

// The meta and the message list share one object, so both are read through the same view. In take
// mode this moves the meta's values out first, which leaves the messages key untouched.
Result<LocalChat> read_chat_object(const ObjectView& view)
{
    auto meta = read_meta_object(view);
    if (!meta)
        return std::move(meta).error();
    LocalChat chat;
    chat.meta = std::move(*meta);
    auto messages = view.get("messages");
    if (!messages)
        return std::move(messages).error();
    // A chat without this key is readable and has no messages. If the key is there, each item must
    // be a readable message, or the whole chat fails.
    if (*messages) {
        if (!(*messages)->is_array())
            return wrong_type(view, "messages", "an array");
        chat.messages.reserve((*messages)->size());
        std::size_t index = 0;
        for (const Json& item : **messages) {
            auto message = read_message_object(view.child(item, "messages", index++));
            if (!message)
                return std::move(message).error();
            chat.messages.push_back(std::move(*message));
        }
    }
    return chat;
}

// An entry without a stamp gets size 0 and time 0. A stamp that is present must be an object with
// both numbers, so a half-written one is refused rather than filled up with zeros.
Result<Stamp> read_stamp(const ObjectView& entry)
{
    auto value = entry.get("stamp");
    if (!value)
        return std::move(value).error();
    if (!*value)
        return Stamp{};
    if (!(*value)->is_object())
        return wrong_type(entry, "stamp", "an object");
    // One level below the entry: for the entry at /3 the pointer is /3/stamp, so a repeated size
    // inside the stamp is found as well. The copy mode is enough, as only numbers are read.
    ObjectView view{**value, entry.duplicates, entry.pointer + "/stamp", entry.where + "stamp: "};
    Stamp stamp;
    // Pairs each key with the member it fills, so both numbers go through the same checks.
    for (auto [key, slot] : {std::pair{"size", &stamp.size}, std::pair{"modified", &stamp.modified}}) {
        auto field = view.get(key);
        if (!field)
            return std::move(field).error();
        if (!*field)
            return view.fail("missing field", key);
        auto n = as_u64(**field);
        if (!n)
            return wrong_type(view, key, "an unsigned integer");
        *slot = *n;
    }
    return stamp;
}

}  // namespace

// As examples, 1700000000000 reaches the bound and gives 1700000000, 1700000000 is below it and
// stays, and -1.5 gives -1. The sign does not matter for the bound, so times before 1970 in
// milliseconds are divided too.
Result<std::int64_t> ms_to_seconds(const Json& value)
{
    if (!value.is_number())
        return unreadable("invalid type, expected a number");
    double x = value.get<double>();
    // NaN has to leave here: it fails each comparison below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(x))
        return std::int64_t{0};
    if (std::fabs(x) >= 1e11)
        x /= 1000.0;
    // 2^63 is exact in a double; the cast below truncates toward zero.
    constexpr double limit = 9223372036854775808.0;
    // Casting a double outside the range of int64 is undefined, so both ends are caught first. The
    // upper test includes 2^63 itself, which is one more than the largest int64; the lower one
    // leaves out -2^63, which fits. Infinities are still infinite after the division and end up at
    // the matching limit.
    if (x >= limit)
        return std::numeric_limits<std::int64_t>::max();
    if (x < -limit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// Every failure, from broken JSON to a field of the wrong type, gives none, and the reason is
// dropped.
std::optional<Record> read_record_line(std::string_view line)
{
    auto document = parse_document(line);
    if (!document || !document->value.is_object())
        return std::nullopt;
    // The document is local and dropped on return, so its strings and carried values are moved
    // into the record. The empty pointer stands for the outermost object.
    ObjectView view{document->value, &document->repeated_keys, "", "", Values::take};
    // Going through the view also refuses a line whose type stands twice, which would otherwise be
    // read by its last tag alone.
    auto type = view.get("type");
    if (!type || !*type || !(*type)->is_string())
        return std::nullopt;
    // The tag is only looked at, not taken. It is compared exactly, so Meta or an unknown tag
    // falls through to none at the end.
    const auto& tag = (*type)->get_ref<const std::string&>();
    if (tag == "meta") {
        auto meta = read_meta_object(view);
        if (!meta)
            return std::nullopt;
        return Record(std::move(*meta));
    }
    if (tag == "message") {
        auto message = read_message_object(view);
        if (!message)
            return std::nullopt;
        return Record(std::move(*message));
    }
    return std::nullopt;
}

// All or nothing: one unreadable entry discards the whole list, so a caller never gets an index
// with entries silently missing. An empty array is readable and gives an empty list, which differs
// from none.
std::optional<std::vector<IndexEntry>> read_index_document(std::string_view bytes)
{
    auto document = parse_document(bytes);
    if (!document || !document->value.is_array())
        return std::nullopt;
    std::vector<IndexEntry> entries;
    entries.reserve(document->value.size());
    std::size_t index = 0;
    for (const Json& item : document->value) {
        // Built by appending: g++ 12 at -O3 takes `"/" + std::to_string(...)` for an oversized
        // copy and stops the build with a false -Wstringop-overflow.
        std::string pointer(1, '/');
        // The entries stand directly in the outermost array, so the first one has the pointer /0.
        pointer += std::to_string(index++);
        // The reason prefix stays empty because reasons are dropped in this function. The values
        // mode is left at copy.
        ObjectView view{item, &document->repeated_keys, pointer, ""};
        auto meta = read_meta_object(view);
        if (!meta)
            return std::nullopt;
        auto stamp = read_stamp(view);
        // Read from the same object as the meta, in which the stamp is one more key.
        if (!stamp)
            return std::nullopt;
        entries.push_back(IndexEntry{std::move(*meta), *stamp});
    }
    return entries;
}

// The whole chat is a single object here, so one unreadable message makes the entire chat
// unreadable, whereas read_record_line judges each line by itself.
std::optional<LocalChat> read_old_chat_document(std::string_view bytes)
{
    auto document = parse_document(bytes);
    if (!document || !document->value.is_object())
        return std::nullopt;
    // This is the deepest of the record layouts: an attachment object stands at level 5, the last
    // level for which repeated keys are noted.
    auto chat = read_chat_object(ObjectView{document->value, &document->repeated_keys, "", "", Values::take});
    if (!chat)
        return std::nullopt;
    return std::move(*chat);
}

// The value belongs to the caller, so strings and carried values are copied out of it. With no
// notes on repeated keys the view takes what the DOM holds. A second message without a role fails
// with: messages[1]: missing field `role`.
Result<LocalChat> chat_from_json(const Json& value)
{
    if (!value.is_object())
        return unreadable("invalid type, expected a chat object");
    return read_chat_object(ObjectView{value, nullptr, "", ""});
}

}  // namespace kavra::chats
