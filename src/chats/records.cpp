#include "chats/records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "core/text.hpp"

namespace kavra::chats {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading: a DOM built with the nesting limit applied while reading and the repeated keys of the
// objects near the top noted, since the DOM itself keeps only the last value of a repeated key.

// Record objects never stand deeper than this (a message's attachment in an old chat file:
// chat, messages, message, attachments, attachment); deeper objects are carried values.
constexpr std::size_t tracked_levels = 5;

// Exactly one JSON value, white space around it allowed; invalid UTF-8 is refused.
std::optional<JsonDocument> parse_document(std::string_view text)
{
    auto document = parse_json_document(text, JsonReadOptions{
                                                  .max_depth = max_record_depth,
                                                  .duplicates = DuplicateKeys::note,
                                                  .noted_levels = tracked_levels,
                                              });
    if (!document)
        return std::nullopt;
    return std::move(*document);
}

Error unreadable(std::string reason)
{
    return Error(ErrorCode::corrupt_file, std::move(reason));
}

// One object of a record table, with what is known of its repeated keys.
struct ObjectView {
    const Json& object;
    const RepeatedKeys* duplicates;  // null at the command boundary
    std::string pointer;
    std::string where;  // prefix of reasons, e.g. "messages[2]: "

    ObjectView child(const Json& value, std::string_view key, std::size_t index) const
    {
        std::string p = pointer + "/" + std::string(key) + "/" + std::to_string(index);
        std::string w = where + std::string(key) + "[" + std::to_string(index) + "]: ";
        return ObjectView{value, duplicates, std::move(p), std::move(w)};
    }

    Error fail(std::string_view text, std::string_view key) const
    {
        return unreadable(where + std::string(text) + " `" + std::string(key) + "`");
    }

    // A key of the record's table: absent gives null; standing twice makes it unreadable.
    Result<const Json*> get(std::string_view key) const
    {
        if (duplicates && duplicates->contains(pointer, key))
            return fail("duplicate field", key);
        auto it = object.find(key);
        if (it == object.end())
            return static_cast<const Json*>(nullptr);
        return &*it;
    }
};

Error wrong_type(const ObjectView& view, std::string_view key, std::string_view expected)
{
    return view.fail(std::string("invalid type, expected ") + std::string(expected) + ", for field", key);
}

Result<std::string> required_string(const ObjectView& view, std::string_view key)
{
    auto value = view.get(key);
    if (!value)
        return std::move(value).error();
    if (!*value)
        return view.fail("missing field", key);
    if (!(*value)->is_string())
        return wrong_type(view, key, "a string");
    return (*value)->get<std::string>();
}

Result<std::string> plain_string(const ObjectView& view, std::string_view key)
{
    auto value = view.get(key);
    if (!value)
        return std::move(value).error();
    if (!*value)
        return std::string();
    if (!(*value)->is_string())
        return wrong_type(view, key, "a string");
    return (*value)->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const ObjectView& view, std::string_view key)
{
    auto value = view.get(key);
    if (!value)
        return std::move(value).error();
    if (!*value || (*value)->is_null())
        return std::optional<std::string>();
    if (!(*value)->is_string())
        return wrong_type(view, key, "a string or null");
    return std::optional<std::string>((*value)->get<std::string>());
}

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

Result<std::int64_t> time(const ObjectView& view, std::string_view key)
{
    auto value = view.get(key);
    if (!value)
        return std::move(value).error();
    if (!*value)
        return std::int64_t{0};
    auto seconds = ms_to_seconds(**value);
    if (!seconds)
        return wrong_type(view, key, "a number");
    return *seconds;
}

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
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::optional<Json>> optional_carried(const ObjectView& view, std::string_view key)
{
    auto value = view.get(key);
    if (!value)
        return std::move(value).error();
    if (!*value || (*value)->is_null())
        return std::optional<Json>();
    return std::optional<Json>(**value);
}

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
    out.assign((*value)->begin(), (*value)->end());
    return out;
}

// Unsigned 64-bit integers only: no sign, no fraction, no exponent.
std::optional<std::uint64_t> as_u64(const Json& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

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
    if (*size && !(*size)->is_null()) {
        auto n = as_u64(**size);
        if (!n)
            return wrong_type(view, "size", "an unsigned integer");
        attachment.size = *n;
    }
    return attachment;
}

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
    if (*attachments) {
        if (!(*attachments)->is_array())
            return wrong_type(view, "attachments", "an array");
        std::size_t index = 0;
        for (const Json& item : **attachments) {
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

Result<Stamp> read_stamp(const ObjectView& entry)
{
    auto value = entry.get("stamp");
    if (!value)
        return std::move(value).error();
    if (!*value)
        return Stamp{};
    if (!(*value)->is_object())
        return wrong_type(entry, "stamp", "an object");
    ObjectView view{**value, entry.duplicates, entry.pointer + "/stamp", entry.where + "stamp: "};
    Stamp stamp;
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

// ---------------------------------------------------------------------------------------------
// Writing: compact JSON by hand, so the bytes and the key order are exactly the records'.

// Room for `extra` more bytes, growing geometrically: a line is built by many appends and an
// exact reserve before each would copy the whole line again every time.
void make_room(std::string& out, std::size_t extra)
{
    std::size_t needed = out.size() + extra;
    if (needed > out.capacity())
        out.reserve(std::max(needed, out.capacity() * 2));
}

// True when one of the eight bytes of `word` needs a look of its own: not ASCII, a control
// character, a quote or a backslash.
bool has_special_byte(std::uint64_t word)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    return ((word & highs) | below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'))) != 0;
}

// The length of the well-formed UTF-8 sequence at `p` (at most `left` bytes), 0 when there is
// none: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left)
{
    unsigned char lead = p[0];
    auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF)
        return left >= 2 && continuation(p[1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !continuation(p[1]) || !continuation(p[2]))
            return 0;
        if ((lead == 0xE0 && p[1] < 0xA0) || (lead == 0xED && p[1] > 0x9F))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3]))
            return 0;
        if ((lead == 0xF0 && p[1] < 0x90) || (lead == 0xF4 && p[1] > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

// Appends `text` as a JSON string (non-ASCII characters as they are, the escapes nlohmann's
// writer uses) when it is valid UTF-8, in one pass that checks and escapes together. Invalid
// UTF-8 appends nothing and gives false.
bool append_valid_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    make_room(out, text.size() + 2);
    out += '"';
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    // Copies the runs between characters that need escaping in one piece each.
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < size) {
        if (size - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            if (!has_special_byte(word)) {
                i += 8;
                continue;
            }
        }
        unsigned char b = bytes[i];
        if (b >= 0x80) {
            // Text in other scripts is mostly such sequences back to back.
            do {
                std::size_t length = utf8_sequence_length(bytes + i, size - i);
                if (length == 0) {
                    out.resize(start);
                    return false;
                }
                i += length;
            } while (i < size && bytes[i] >= 0x80);
            continue;
        }
        if (b >= 0x20 && b != '"' && b != '\\') {
            ++i;
            continue;
        }
        out.append(text, run, i - run);
        run = ++i;
        switch (b) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    out.append(text, run, size - run);
    out += '"';
    return true;
}

// A record's own string: invalid UTF-8 is written repaired (U+FFFD). False when it was.
bool append_string(std::string& out, std::string_view text)
{
    if (append_valid_string(out, text))
        return true;
    bool repaired = append_valid_string(out, text::to_valid_utf8(text));
    (void)repaired;
    return false;
}

template<typename Integer>
void append_number(std::string& out, Integer n)
{
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// A carried value at nesting level `depth` of its line, with keys in byte order: the bytes of
// `dump_compact`, without the copy of a whole dumped value. `exact` turns false when reading
// the bytes back cannot give this very value: invalid UTF-8 (written repaired), a
// non-negative signed integer (read back unsigned), a number that is not finite (written as
// null), nesting deeper than a line may hold, or a kind of value JSON text does not have.
void append_carried(std::string& out, const Json& value, std::size_t depth, bool& exact)
{
    switch (value.type()) {
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer: {
        auto n = value.get<std::int64_t>();
        if (n >= 0)
            exact = false;
        append_number(out, n);
        return;
    }
    case Json::value_t::number_unsigned:
        append_number(out, value.get<std::uint64_t>());
        return;
    case Json::value_t::string:
        if (!append_valid_string(out, value.get_ref<const std::string&>())) {
            exact = false;
            out += dump_compact(value);
        }
        return;
    case Json::value_t::array: {
        if (depth > max_record_depth)
            exact = false;
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ',';
            first = false;
            append_carried(out, item, depth + 1, exact);
        }
        out += ']';
        return;
    }
    case Json::value_t::object: {
        if (depth > max_record_depth)
            exact = false;
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            if (!append_valid_string(out, it.key())) {
                exact = false;
                out += dump_compact(Json(it.key()));
            }
            out += ':';
            append_carried(out, it.value(), depth + 1, exact);
        }
        out += '}';
        return;
    }
    case Json::value_t::number_float:
        if (!std::isfinite(value.get<double>()))
            exact = false;
        out += dump_compact(value);
        return;
    default:
        exact = false;
        out += dump_compact(value);
        return;
    }
}

// Members of one object being written; the caller writes the braces. `exact()` tells whether
// reading the members back gives exactly the values written (see `append_carried`).
class TextMembers {
public:
    // `after_first`: the object already holds a member (the `type` tag of a record line).
    // `depth`: the nesting level of the object in its line or document.
    explicit TextMembers(std::string& out, bool after_first = false, std::size_t depth = 1)
        : out_(out)
        , first_(!after_first)
        , depth_(depth)
    {
    }

    void key(std::string_view name)
    {
        make_room(out_, name.size() + 4);
        if (!first_)
            out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;  // our own field names need no escaping
        out_ += "\":";
    }
    void string(std::string_view name, std::string_view value)
    {
        key(name);
        text(value);
    }
    void optional_string(std::string_view name, const std::optional<std::string>& value)
    {
        key(name);
        if (value)
            text(*value);
        else
            out_ += "null";
    }
    void boolean(std::string_view name, bool value)
    {
        key(name);
        out_ += value ? "true" : "false";
    }
    void integer(std::string_view name, std::int64_t value)
    {
        key(name);
        append_number(out_, value);
    }
    void unsigned_integer(std::string_view name, std::uint64_t value)
    {
        key(name);
        append_number(out_, value);
    }
    void carried(std::string_view name, const Json& value)
    {
        key(name);
        append_carried(out_, value, depth_ + 1, exact_);
    }
    // A list of carried values: the list one level below the object, its items below it.
    void carried_list(std::string_view name, const std::vector<Json>& items)
    {
        key(name);
        out_ += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i)
                out_ += ',';
            append_carried(out_, items[i], depth_ + 2, exact_);
        }
        out_ += ']';
    }
    // A string value with no key (an item of a list).
    void text(std::string_view value)
    {
        if (!append_string(out_, value))
            exact_ = false;
    }
    void inexact() { exact_ = false; }

    std::string& out() { return out_; }
    std::size_t depth() const { return depth_; }
    bool exact() const { return exact_; }

private:
    std::string& out_;
    bool first_;
    std::size_t depth_;
    bool exact_ = true;
};

void write_meta_members(TextMembers& m, const LocalChatMeta& meta)
{
    m.string("id", meta.id);
    m.string("title", meta.title);
    m.string("providerId", meta.provider_id);
    m.string("model", meta.model);
    m.boolean("pinned", meta.pinned);
    m.integer("createdAt", meta.created_at);
    m.integer("updatedAt", meta.updated_at);
    if (meta.cwd)
        m.string("cwd", *meta.cwd);
    if (meta.mode)
        m.string("mode", *meta.mode);
    if (!meta.allow.empty()) {
        m.key("allow");
        std::string& out = m.out();
        out += '[';
        for (std::size_t i = 0; i < meta.allow.size(); ++i) {
            if (i)
                out += ',';
            m.text(meta.allow[i]);
        }
        out += ']';
    }
    if (meta.todos)
        m.carried("todos", *meta.todos);
    if (meta.archived)
        m.boolean("archived", true);
    if (meta.group)
        m.string("group", *meta.group);
}

// Times of this size or more are read back as milliseconds.
bool time_reads_back(std::int64_t seconds)
{
    return seconds > -100000000000 && seconds < 100000000000;
}

void write_message_members(TextMembers& m, const LocalMessage& message)
{
    m.string("id", message.id);
    m.string("role", message.role);
    m.string("content", message.content);
    m.string("reasoning", message.reasoning);
    m.optional_string("model", message.model);
    m.string("status", message.status);
    m.optional_string("error", message.error);
    m.key("attachments");
    std::string& out = m.out();
    out += '[';
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
        const Attachment& a = message.attachments[i];
        if (i)
            out += ',';
        out += '{';
        TextMembers fields(out, false, m.depth() + 2);
        fields.string("path", a.path);
        fields.string("name", a.name);
        fields.string("mime", a.mime);
        if (a.size)
            fields.unsigned_integer("size", *a.size);
        if (!fields.exact())
            m.inexact();
        out += '}';
    }
    out += ']';
    m.integer("createdAt", message.created_at);
    if (!time_reads_back(message.created_at))
        m.inexact();
    if (message.usage) {
        // A null usage reads back as none.
        if (message.usage->is_null())
            m.inexact();
        m.carried("usage", *message.usage);
    } else {
        m.carried("usage", Json(nullptr));
    }
    if (!message.sources.empty())
        m.carried_list("sources", message.sources);
    if (!message.blocks.empty())
        m.carried_list("blocks", message.blocks);
}

// Strings from outside the JSON readers (paths made from file names) may hold invalid UTF-8;
// the reply carries them repaired, as the chat file does.
Json text_value(std::string_view text)
{
    if (text::is_valid_utf8(text))
        return Json(std::string(text));
    return Json(text::to_valid_utf8(text));
}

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

Json optional_text_value(const std::optional<std::string>& text)
{
    return text ? text_value(*text) : Json(nullptr);
}

Json message_to_json(const LocalMessage& message)
{
    Json out = Json::object();
    out["id"] = text_value(message.id);
    out["role"] = text_value(message.role);
    out["content"] = text_value(message.content);
    out["reasoning"] = text_value(message.reasoning);
    out["model"] = optional_text_value(message.model);
    out["status"] = text_value(message.status);
    out["error"] = optional_text_value(message.error);
    Json attachments = Json::array();
    for (const auto& attachment : message.attachments)
        attachments.push_back(attachment_to_json(attachment));
    out["attachments"] = std::move(attachments);
    out["createdAt"] = message.created_at;
    out["usage"] = message.usage ? *message.usage : Json(nullptr);
    if (!message.sources.empty())
        out["sources"] = Json(message.sources);
    if (!message.blocks.empty())
        out["blocks"] = Json(message.blocks);
    return out;
}

}  // namespace

Result<std::int64_t> ms_to_seconds(const Json& value)
{
    if (!value.is_number())
        return unreadable("invalid type, expected a number");
    double x = value.get<double>();
    if (std::isnan(x))
        return std::int64_t{0};
    if (std::fabs(x) >= 1e11)
        x /= 1000.0;
    // 2^63 is exact in a double; the cast below truncates toward zero.
    constexpr double limit = 9223372036854775808.0;
    if (x >= limit)
        return std::numeric_limits<std::int64_t>::max();
    if (x < -limit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

void append_meta_line(std::string& out, const LocalChatMeta& meta)
{
    out += "{\"type\":\"meta\"";
    TextMembers members(out, true);
    write_meta_members(members, meta);
    out += '}';
}

bool append_message_line(std::string& out, const LocalMessage& message)
{
    out += "{\"type\":\"message\"";
    TextMembers members(out, true);
    write_message_members(members, message);
    out += '}';
    return members.exact();
}

std::string meta_line(const LocalChatMeta& meta)
{
    std::string out;
    append_meta_line(out, meta);
    return out;
}

std::string message_line(const LocalMessage& message)
{
    std::string out;
    append_message_line(out, message);
    return out;
}

std::string chat_file_bytes(const LocalChat& chat)
{
    std::string out;
    append_meta_line(out, chat.meta);
    out += '\n';
    for (const auto& message : chat.messages) {
        append_message_line(out, message);
        out += '\n';
    }
    return out;
}

void settle_carried(Json& value)
{
    // Iterative, so no value is too deep to walk.
    std::vector<Json*> pending{&value};
    while (!pending.empty()) {
        Json* v = pending.back();
        pending.pop_back();
        switch (v->type()) {
        case Json::value_t::number_integer:
            if (v->get<std::int64_t>() >= 0)
                *v = static_cast<std::uint64_t>(v->get<std::int64_t>());
            break;
        case Json::value_t::number_float:
            if (!std::isfinite(v->get<double>()))
                *v = nullptr;
            break;
        case Json::value_t::array:
        case Json::value_t::object:
            for (auto& item : *v)
                pending.push_back(&item);
            break;
        default:
            break;
        }
    }
}

void settle_message(LocalMessage& message)
{
    if (message.usage) {
        if (message.usage->is_null())
            message.usage.reset();
        else
            settle_carried(*message.usage);
    }
    for (auto& source : message.sources)
        settle_carried(source);
    for (auto& block : message.blocks)
        settle_carried(block);
}

std::optional<Record> read_record_line(std::string_view line)
{
    auto document = parse_document(line);
    if (!document || !document->value.is_object())
        return std::nullopt;
    ObjectView view{document->value, &document->repeated_keys, "", ""};
    auto type = view.get("type");
    if (!type || !*type || !(*type)->is_string())
        return std::nullopt;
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

std::string index_entry_bytes(const IndexEntry& entry)
{
    std::string out = "{";
    TextMembers members(out, false, 2);
    write_meta_members(members, entry.meta);
    members.key("stamp");
    out += "{\"size\":" + std::to_string(entry.stamp.size) + ",\"modified\":" + std::to_string(entry.stamp.modified)
        + "}";
    out += '}';
    return out;
}

std::string index_document_bytes(const std::vector<IndexEntry>& entries)
{
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i)
            out += ',';
        out += index_entry_bytes(entries[i]);
    }
    out += ']';
    return out;
}

std::optional<std::vector<IndexEntry>> read_index_document(std::string_view bytes)
{
    auto document = parse_document(bytes);
    if (!document || !document->value.is_array())
        return std::nullopt;
    std::vector<IndexEntry> entries;
    entries.reserve(document->value.size());
    std::size_t index = 0;
    for (const Json& item : document->value) {
        std::string pointer = "/" + std::to_string(index++);
        ObjectView view{item, &document->repeated_keys, pointer, ""};
        auto meta = read_meta_object(view);
        if (!meta)
            return std::nullopt;
        auto stamp = read_stamp(view);
        if (!stamp)
            return std::nullopt;
        entries.push_back(IndexEntry{std::move(*meta), *stamp});
    }
    return entries;
}

std::optional<LocalChat> read_old_chat_document(std::string_view bytes)
{
    auto document = parse_document(bytes);
    if (!document || !document->value.is_object())
        return std::nullopt;
    auto chat = read_chat_object(ObjectView{document->value, &document->repeated_keys, "", ""});
    if (!chat)
        return std::nullopt;
    return std::move(*chat);
}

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

Result<LocalChat> chat_from_json(const Json& value)
{
    if (!value.is_object())
        return unreadable("invalid type, expected a chat object");
    return read_chat_object(ObjectView{value, nullptr, "", ""});
}

}  // namespace kavra::chats
