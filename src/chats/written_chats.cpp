/*
 * Keeps the text and the parsed form of the last chat files written, and uses them to produce the
 * next text cheaply. A round starts with file_text, which copies what it can from the remembered
 * entry; after the caller has written the text, remember replaces the entry with it and with the
 * chat that reading it gives. When unchanged holds, the old bytes can be written again and
 * rewritten notes the new version. The entries share a clock that orders them for eviction and a
 * spare buffer that passes from a forgotten entry to the next text.
 */
#include "chats/written_chats.hpp"

#include <algorithm>
#include <cstring>

#include "chats/chat_file_reader.hpp"

namespace kavra::chats {

namespace {

// Depth is 1 for the outermost value and grows by one per container. An array or object met at
// max_record_depth counts as different, even when empty, which also bounds the recursion.
bool same_json_at(const Json& a, const Json& b, std::size_t depth)
{
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case Json::value_t::null:
        return true;
    case Json::value_t::boolean:
        return a.get<bool>() == b.get<bool>();
    case Json::value_t::number_integer:
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    case Json::value_t::number_unsigned:
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case Json::value_t::number_float: {
        // 0.0 and -0.0 are equal numbers but different bytes.
        double x = a.get<double>();
        double y = b.get<double>();
        // Comparing bits also makes a NaN equal to an identical NaN, which == would deny.
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Json::value_t::string:
        return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
        if (depth >= max_record_depth || a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_json_at(a[i], b[i], depth + 1))
                return false;
        }
        return true;
    }
    case Json::value_t::object: {
        if (depth >= max_record_depth || a.size() != b.size())
            return false;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            if (x.key() != y.key() || !same_json_at(*x, *y, depth + 1))
                return false;
        }
        return true;
    }
    default:
        return false;
    }
}

bool same_optional_json(const std::optional<Json>& a, const std::optional<Json>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    return !a || same_json(*a, *b);
}

bool same_json_list(const std::vector<Json>& a, const std::vector<Json>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json(a[i], b[i]))
            return false;
    }
    return true;
}

bool same_attachment(const Attachment& a, const Attachment& b)
{
    return a.path == b.path && a.name == b.name && a.mime == b.mime && a.size == b.size;
}

}  // namespace

bool same_json(const Json& a, const Json& b)
{
    return same_json_at(a, b, 1);
}

// file_text copies an old line on the strength of this check, so a message field that goes into
// the file must be compared here; otherwise a change to that field alone would leave the stale
// line in place.
bool same_message(const LocalMessage& a, const LocalMessage& b)
{
    return a.id == b.id && a.created_at == b.created_at && a.role == b.role && a.status == b.status
        && a.model == b.model && a.error == b.error && a.content == b.content && a.reasoning == b.reasoning
        && std::equal(a.attachments.begin(), a.attachments.end(), b.attachments.begin(), b.attachments.end(),
                      same_attachment)
        && same_optional_json(a.usage, b.usage) && same_json_list(a.sources, b.sources)
        && same_json_list(a.blocks, b.blocks);
}

WrittenChats::WrittenChats(std::size_t max_chats, std::size_t max_bytes)
    : max_chats_(max_chats)
    , max_bytes_(max_bytes)
{
}

WrittenChats::Entry* WrittenChats::entry_of(std::string_view id)
{
    for (auto& entry : entries_) {
        if (entry.id == id)
            return &entry;
    }
    return nullptr;
}

const WrittenChats::Entry* WrittenChats::entry_of(std::string_view id) const
{
    for (const auto& entry : entries_) {
        if (entry.id == id)
            return &entry;
    }
    return nullptr;
}

const std::string* WrittenChats::bytes_of(std::string_view id) const
{
    const Entry* entry = entry_of(id);
    return entry ? &entry->bytes : nullptr;
}

// Hands out a copy and marks the chat as just used, which delays its eviction; bytes_of does not.
std::optional<LocalChat> WrittenChats::chat_of(std::string_view id)
{
    Entry* entry = entry_of(id);
    if (!entry)
        return std::nullopt;
    entry->used = ++clock_;
    return entry->chat;
}

// Writes the meta line anew, then treats each message in one of three ways: copy its whole line,
// write it with the bytes of its unchanged leading blocks taken over, or write it from scratch.
ChatFileText WrittenChats::file_text(const LocalChat& chat)
{
    const Entry* entry = entry_of(chat.meta.id);
    ChatFileText text;
    text.bytes = std::move(spare_);
    text.bytes.clear();
    spare_ = std::string();
    // Room for an eighth more than last time: 800 old bytes reserve 900.
    if (entry)
        text.bytes.reserve(entry->bytes.size() + entry->bytes.size() / 8);
    append_meta_line(text.bytes, chat.meta);
    text.bytes += '\n';
    text.lines.reserve(chat.messages.size());
    text.reused.reserve(chat.messages.size());
    text.exact.reserve(chat.messages.size());
    text.blocks.reserve(chat.messages.size());
    for (const auto& message : chat.messages) {
        std::size_t offset = text.bytes.size();
        bool reused = false;
        bool exact = true;
        BlockSpans spans;
        KeptBlocks kept;
        if (entry) {
            auto it = entry->lines.find(message.id);
            if (it != entry->lines.end()) {
                const Line& line = it->second;
                const LocalMessage& before = entry->chat.messages[line.message];
                if (same_message(message, before)) {
                    text.bytes.append(entry->bytes, line.offset, line.length);
                    spans = line.blocks;
                    reused = true;
                } else if (line.blocks.ends.size() == before.blocks.size()) {
                    // Counts the leading blocks that are still equal: old blocks A, B against new
                    // A, C, D give 1, so the bytes of A are taken over. This needs one recorded
                    // end per old block, hence the size check above. The kept view and pointer
                    // refer to the entry, so entries_ must not change before the line is written.
                    std::size_t same = 0;
                    while (same < before.blocks.size() && same < message.blocks.size()
                           && same_json(before.blocks[same], message.blocks[same]))
                        ++same;
                    if (same > 0) {
                        kept.bytes = std::string_view(entry->bytes).substr(line.offset + line.blocks.at);
                        kept.ends = &line.blocks.ends;
                        kept.count = same;
                    }
                }
            }
        }
        if (!reused)
            exact = append_message_line(text.bytes, message, kept, &spans);
        // The length leaves out the line break added below, so neighbouring lines start length + 1
        // apart.
        text.lines.emplace_back(offset, text.bytes.size() - offset);
        text.reused.push_back(reused);
        text.exact.push_back(exact);
        text.blocks.push_back(std::move(spans));
        text.bytes += '\n';
    }
    return text;
}

bool WrittenChats::unchanged(const LocalChat& chat) const
{
    const Entry* entry = entry_of(chat.meta.id);
    if (!entry)
        return false;
    std::string_view bytes = entry->bytes;
    std::size_t meta_end = bytes.find('\n');
    if (meta_end == std::string_view::npos || meta_line(chat.meta) != bytes.substr(0, meta_end))
        return false;
    // Follows the offsets the text would have: a meta line of 40 bytes puts the first message at
    // 41, and a line of 100 bytes there puts the next at 142. An inserted or reordered message
    // fails the offset test without the text being built.
    std::size_t at = meta_end + 1;
    for (const auto& message : chat.messages) {
        auto it = entry->lines.find(message.id);
        if (it == entry->lines.end() || it->second.offset != at
            || !same_message(message, entry->chat.messages[it->second.message]))
            return false;
        at += it->second.length + 1;
    }
    // When the last message was removed, its remembered line is left over and `at` stops short of
    // the end.
    return at == bytes.size();
}

// An unknown version is stored too, so version_of then gives null instead of the version from
// before this write.
void WrittenChats::rewritten(std::string_view id, std::optional<FileVersion> version)
{
    if (Entry* entry = entry_of(id)) {
        entry->version = version;
        entry->used = ++clock_;
    }
}

const FileVersion* WrittenChats::version_of(std::string_view id) const
{
    const Entry* entry = entry_of(id);
    return entry && entry->version ? &*entry->version : nullptr;
}

// The lists in `text` are indexed by position in chat.messages, so `chat` must hold the same
// messages in the same order as when file_text was called.
void WrittenChats::remember(LocalChat chat, ChatFileText text, std::optional<FileVersion> version)
{
    std::string id = chat.meta.id;
    Entry fresh;
    fresh.id = id;
    fresh.version = version;
    fresh.used = ++clock_;

    // What reading these bytes gives, built from the records of the lines: a copied line
    // reads back as the equal message it was copied for, and a line its writer vouches for
    // as the message it was written from; only the other lines are parsed.
    ChatAssembler assembler;
    std::string_view bytes = text.bytes;
    std::size_t meta_end = bytes.find('\n');
    if (auto meta = read_record_line(trim_chat_line(bytes.substr(0, meta_end))))
        assembler.add(std::move(*meta));
    std::vector<std::pair<std::string, Line>> canonical;
    canonical.reserve(chat.messages.size());
    for (std::size_t i = 0; i < chat.messages.size(); ++i) {
        auto [offset, length] = text.lines[i];
        std::string_view line = bytes.substr(offset, length);
        std::optional<LocalMessage> read;
        bool exact = false;
        BlockSpans spans;
        if (text.reused[i] || text.exact[i]) {
            read = std::move(chat.messages[i]);
            exact = true;
            if (i < text.blocks.size())
                spans = std::move(text.blocks[i]);
        } else if (auto record = read_record_line(line)) {
            read = std::move(std::get<LocalMessage>(*record));
            // A parsed line may be copied later if writing its message gives the same bytes;
            // otherwise a copy would differ from a fresh write.
            exact = message_line(*read) == line;
        }
        if (!read)
            continue;
        // Index 0 is a placeholder until the chat is assembled; SIZE_MAX marks a line that must
        // not be copied.
        if (exact)
            canonical.emplace_back(read->id, Line{0, offset, length, std::move(spans)});
        else
            canonical.emplace_back(read->id, Line{SIZE_MAX, 0, 0, {}});
        assembler.add(Record(std::move(*read)));
    }
    auto assembled = std::move(assembler).finish(id);
    // The old entry goes before the result is tested: it describes bytes the file no longer holds,
    // so a failed assembly must leave nothing for this id. Its buffer becomes available to the
    // next file_text.
    forget(id);
    if (!assembled)
        return;
    fresh.chat = std::move(*assembled);

    // Indexes come from the assembled chat, not from the loop above, because a line skipped there
    // is still counted by i.
    std::unordered_map<std::string, std::size_t> position;
    position.reserve(fresh.chat.messages.size());
    for (std::size_t i = 0; i < fresh.chat.messages.size(); ++i)
        position.emplace(fresh.chat.messages[i].id, i);
    // The last line of an id is the one its message was read from.
    fresh.lines.reserve(canonical.size());
    for (auto& [message_id, line] : canonical) {
        if (line.message == SIZE_MAX) {
            fresh.lines.erase(message_id);
            continue;
        }
        line.message = position.at(message_id);
        fresh.lines.insert_or_assign(std::move(message_id), line);
    }
    fresh.bytes = std::move(text.bytes);
    entries_.push_back(std::move(fresh));
    trim();
}

void WrittenChats::forget(std::string_view id)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->id == id) {
            // Keeps the larger buffer, so forgetting a short chat does not give up the memory of a
            // long one.
            if (it->bytes.capacity() > spare_.capacity())
                spare_ = std::move(it->bytes);
            entries_.erase(it);
            return;
        }
    }
}

// Each entry counts as twice its file bytes, so the default limit of 96 MiB is reached by 48 MiB
// of text. The entry just remembered has the highest clock value and goes last, yet a single chat
// of 60 MiB counts as 120 and is dropped as well.
void WrittenChats::trim()
{
    auto total = [&] {
        std::size_t sum = 0;
        for (const auto& entry : entries_)
            sum += entry.bytes.size() * 2;
        return sum;
    };
    while (!entries_.empty() && (entries_.size() > max_chats_ || total() > max_bytes_)) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const Entry& a, const Entry& b) { return a.used < b.used; });
        entries_.erase(oldest);
    }
}

}  // namespace kavra::chats
