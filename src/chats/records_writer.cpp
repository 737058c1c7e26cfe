#include "chats/records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/json_string.hpp"

// Writing chat files and the index document: compact JSON by hand, so the bytes and the key
// order are exactly the records'.
namespace kavra::chats {

namespace {

// Room for `extra` more bytes, growing geometrically: a line is built by many appends and an
// exact reserve before each would copy the whole line again every time.
void make_room(std::string& out, std::size_t extra)
{
    std::size_t needed = out.size() + extra;
    if (needed > out.capacity())
        out.reserve(std::max(needed, out.capacity() * 2));
}

// Appends `text` as a JSON string when it is valid UTF-8; invalid UTF-8 appends nothing and
// gives false.
bool append_valid_string(std::string& out, std::string_view text)
{
    make_room(out, text.size() + 2);
    return append_valid_json_string(out, text);
}

// A record's own string: invalid UTF-8 is written repaired (U+FFFD). False when it was.
bool append_string(std::string& out, std::string_view text)
{
    make_room(out, text.size() + 2);
    return append_json_string_repaired(out, text);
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

// The message's blocks as the last member, copying the first `kept.count` from `kept`.
void write_blocks(TextMembers& m, const std::vector<Json>& blocks, const KeptBlocks& kept, std::size_t line_start,
                  BlockSpans* spans)
{
    m.key("blocks");
    std::string& out = m.out();
    out += '[';
    const std::size_t at = out.size();
    if (spans) {
        spans->at = at - line_start;
        spans->ends.clear();
        spans->ends.reserve(blocks.size());
    }
    const std::size_t count = std::min(kept.count, blocks.size());
    if (count > 0) {
        out.append(kept.bytes.substr(0, (*kept.ends)[count - 1]));
        if (spans)
            spans->ends.assign(kept.ends->begin(), kept.ends->begin() + static_cast<std::ptrdiff_t>(count));
    }
    bool exact = true;
    for (std::size_t i = count; i < blocks.size(); ++i) {
        if (i)
            out += ',';
        append_carried(out, blocks[i], m.depth() + 2, exact);
        if (spans)
            spans->ends.push_back(out.size() - at);
    }
    out += ']';
    if (!exact)
        m.inexact();
}

void write_message_members(TextMembers& m, const LocalMessage& message, const KeptBlocks& kept = {},
                           std::size_t line_start = 0, BlockSpans* spans = nullptr)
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
        write_blocks(m, message.blocks, kept, line_start, spans);
}

}  // namespace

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

bool append_message_line(std::string& out, const LocalMessage& message, const KeptBlocks& kept, BlockSpans* spans)
{
    const std::size_t line_start = out.size();
    if (spans)
        *spans = BlockSpans{};
    out += "{\"type\":\"message\"";
    TextMembers members(out, true);
    write_message_members(members, message, kept, line_start, spans);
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

}  // namespace kavra::chats
