#include "chats/chat_store.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>
#include <utility>

#include "chats/attachments.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

namespace kavra::chats {

namespace {

constexpr std::string_view chat_suffix = ".jsonl";
constexpr std::string_view old_suffix = ".json";
constexpr const char* index_name = "index.json";

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The id of a chat file's name, or none when the entry is not a chat file.
std::optional<std::string> chat_id_of(std::string_view name, std::string_view suffix)
{
    if (!ends_with(name, suffix))
        return std::nullopt;
    std::string_view id = name.substr(0, name.size() - suffix.size());
    if (!validate_chat_id(id))
        return std::nullopt;
    return std::string(id);
}

Error not_found_error()
{
    return Error(ErrorCode::not_found, "чат не найден — возможно, его удалили");
}

void print_line(const std::string& line)
{
    std::string text = line + "\n";
    std::fputs(text.c_str(), stderr);
}

// The part of a chat file that matters to a reader, line by line.
Result<LocalChat> parse_chat_file(std::string_view bytes, std::string_view id)
{
    std::string repaired;
    if (!text::is_valid_utf8(bytes)) {
        repaired = text::to_valid_utf8(bytes);
        bytes = repaired;
    }
    std::optional<LocalChatMeta> meta;
    std::vector<LocalMessage> messages;
    std::unordered_map<std::string, std::size_t> position;
    // One message per line at most: reserving spares moving every message as the list grows.
    auto lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
    messages.reserve(lines);
    position.reserve(lines);
    while (!bytes.empty()) {
        std::size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        // Trimming by White_Space also takes the carriage return of a CRLF line end.
        line = text::trim(line);
        if (line.empty())
            continue;
        auto record = read_record_line(line);
        if (!record)
            continue;
        if (auto* m = std::get_if<LocalChatMeta>(&*record)) {
            meta = std::move(*m);
            continue;
        }
        auto& message = std::get<LocalMessage>(*record);
        auto [it, inserted] = position.try_emplace(message.id, messages.size());
        if (inserted)
            messages.push_back(std::move(message));
        else
            messages[it->second] = std::move(message);
    }
    if (!meta && messages.empty())
        return Error(ErrorCode::corrupt_file, "файл чата повреждён");
    LocalChat chat;
    if (meta) {
        chat.meta = std::move(*meta);
    } else {
        chat.meta.title = "Без названия";
        chat.meta.created_at = messages.front().created_at;
        chat.meta.updated_at = messages.back().created_at;
    }
    chat.meta.id = std::string(id);
    chat.messages = std::move(messages);
    return chat;
}

bool contains_lowered(std::string_view haystack, std::string_view lowered_query)
{
    if (haystack.empty())
        return false;
    return text::to_lower(haystack).find(lowered_query) != std::string::npos;
}

// The last path component, compared byte for byte between attachments.
std::string last_component(const std::string& path)
{
    return std::filesystem::path(path).filename().native();
}

}  // namespace

Result<void> validate_chat_id(std::string_view id)
{
    if (text::equals_ascii_nocase(id, "index") || !is_valid_id(id))
        return Error(ErrorCode::failed, "недопустимый id чата");
    return {};
}

LocalChats::LocalChats(std::filesystem::path chats_dir, std::filesystem::path attachments_dir,
                       std::shared_ptr<ChatFiles> files)
    : chats_dir_(std::move(chats_dir))
    , attachments_dir_(std::move(attachments_dir))
    , files_(std::move(files))
{
}

std::shared_ptr<LocalChats> LocalChats::open(const std::filesystem::path& home, std::shared_ptr<ChatFiles> files)
{
    auto store = std::make_shared<LocalChats>(home / "chats", home / "attachments", std::move(files));
    store->convert_old_files();
    return store;
}

std::filesystem::path LocalChats::chat_path(std::string_view id) const
{
    return chats_dir_ / (std::string(id) + std::string(chat_suffix));
}

LocalChats::Hold LocalChats::hold()
{
    return Hold(mutex_);
}

void LocalChats::convert_old_files()
{
    auto names = files_->list(chats_dir_);
    if (!names)
        return;
    std::set<std::string> present(names->begin(), names->end());
    Hold held = hold();
    for (const auto& name : *names) {
        auto id = chat_id_of(name, old_suffix);
        if (!id)
            continue;
        std::filesystem::path old_path = chats_dir_ / name;
        std::string shown = text::to_valid_utf8(name);
        // Converted before but not set aside: the chat file is the newer one.
        if (present.contains(*id + std::string(chat_suffix))) {
            move_aside(old_path);
            continue;
        }
        auto old = read_old_chat_json(*files_, old_path);
        if (old && old->status == OldChatStatus::absent)
            continue;
        if (!old || old->status != OldChatStatus::read) {
            print_line("чат " + shown + " прежнего формата не читается — оставлен как есть");
            continue;
        }
        old->chat.meta.id = *id;
        auto written = write_chat_file(held, old->chat);
        if (!written) {
            print_line("чат " + shown + ": " + written.error().message);
            continue;
        }
        move_aside(old_path);
    }
}

Result<std::optional<LocalChat>> LocalChats::read_chat_file(std::string_view id)
{
    using Found = std::optional<LocalChat>;
    auto bytes = files_->read(chat_path(id));
    if (!bytes) {
        if (bytes.error().code == ErrorCode::not_found)
            return Found();
        return Error(ErrorCode::io, "не удалось прочитать чат: " + bytes.error().message, bytes.error().detail);
    }
    auto chat = parse_chat_file(*bytes, id);
    if (!chat)
        return std::move(chat).error();
    return Found(std::move(*chat));
}

Result<std::optional<LocalChat>> LocalChats::read_chat(const Hold&, std::string_view id)
{
    return read_chat_file(id);
}

Result<Stamp> LocalChats::write_chat_file(const Hold&, const LocalChat& chat)
{
    auto path = chat_path(chat.meta.id);
    auto written = files_->write_atomic(path, chat_file_bytes(chat));
    if (!written) {
        return Error(ErrorCode::io, "не удалось сохранить чат: " + written.error().message,
                     written.error().detail);
    }
    return files_->stamp(path);
}

Result<std::map<std::string, Stamp>> LocalChats::scan_chats_folder(const Hold&)
{
    std::map<std::string, Stamp> found;
    auto names = files_->list(chats_dir_);
    if (!names) {
        if (names.error().code == ErrorCode::not_found)
            return found;
        return Error(ErrorCode::io, "не удалось прочитать папку чатов: " + names.error().message,
                     names.error().detail);
    }
    for (const auto& name : *names) {
        auto id = chat_id_of(name, chat_suffix);
        if (!id)
            continue;
        Stamp stamp = files_->stamp(chats_dir_ / name);
        found.emplace(std::move(*id), stamp);
    }
    return found;
}

Result<std::vector<IndexEntry>> LocalChats::load_index(const Hold& held)
{
    bool existed = true;
    bool changed = false;
    std::map<std::string, IndexEntry> known;
    auto bytes = files_->read(chats_dir_ / index_name);
    if (!bytes) {
        if (bytes.error().code != ErrorCode::not_found) {
            return Error(ErrorCode::io, std::string("не удалось прочитать ") + index_name + ": " + bytes.error().message,
                         bytes.error().detail);
        }
        existed = false;
        changed = true;
    } else if (auto entries = read_index_document(*bytes)) {
        for (auto& entry : *entries) {
            auto [it, inserted] = known.try_emplace(entry.meta.id);
            if (!inserted)
                changed = true;
            it->second = std::move(entry);
        }
    } else {
        changed = true;
    }

    auto scanned = scan_chats_folder(held);
    if (!scanned)
        return std::move(scanned).error();

    std::vector<IndexEntry> result;
    result.reserve(scanned->size());
    for (const auto& [id, stamp] : *scanned) {
        auto it = known.find(id);
        if (it != known.end()) {
            IndexEntry entry = std::move(it->second);
            known.erase(it);
            if (entry.stamp == stamp) {
                result.push_back(std::move(entry));
                continue;
            }
        }
        changed = true;
        auto chat = read_chat_file(id);
        if (chat && *chat)
            result.push_back(IndexEntry{std::move((*chat)->meta), stamp});
    }
    if (!known.empty())
        changed = true;

    if (changed && (existed || !result.empty())) {
        auto written = write_index(held, result);
        if (!written)
            return std::move(written).error();
    }
    return result;
}

Result<void> LocalChats::write_index(const Hold&, const std::vector<IndexEntry>& entries)
{
    auto written = files_->write_atomic(chats_dir_ / index_name, index_document_bytes(entries));
    if (!written) {
        return Error(ErrorCode::io, std::string("не удалось сохранить ") + index_name + ": " + written.error().message,
                     written.error().detail);
    }
    return {};
}

Result<void> LocalChats::write_chat_indexed(const Hold& held, const LocalChat& chat)
{
    auto entries = load_index(held);
    if (!entries)
        return std::move(entries).error();
    auto stamp = write_chat_file(held, chat);
    if (!stamp)
        return std::move(stamp).error();
    IndexEntry fresh{chat.meta, *stamp};
    auto same = std::find_if(entries->begin(), entries->end(),
                             [&](const IndexEntry& entry) { return entry.meta.id == chat.meta.id; });
    if (same != entries->end())
        *same = std::move(fresh);
    else
        entries->push_back(std::move(fresh));
    return write_index(held, *entries);
}

Result<std::vector<LocalChatMeta>> LocalChats::list(std::optional<std::string_view> query)
{
    std::vector<LocalChatMeta> metas;
    {
        Hold held = hold();
        auto entries = load_index(held);
        if (!entries)
            return std::move(entries).error();
        metas.reserve(entries->size());
        for (auto& entry : *entries)
            metas.push_back(std::move(entry.meta));
    }

    std::string_view trimmed = query ? text::trim(*query) : std::string_view();
    if (!trimmed.empty()) {
        std::string needle = text::to_lower(trimmed);
        std::vector<LocalChatMeta> matching;
        for (auto& meta : metas) {
            bool match = contains_lowered(meta.title, needle);
            if (!match) {
                // No lock here: a writer only ever replaces a chat file whole by rename, so
                // this read sees one complete version, and a long search never holds up a run.
                auto chat = read_chat_file(meta.id);
                if (chat && *chat) {
                    match = std::any_of((*chat)->messages.begin(), (*chat)->messages.end(),
                                        [&](const LocalMessage& m) { return contains_lowered(m.content, needle); });
                }
            }
            if (match)
                matching.push_back(std::move(meta));
        }
        metas = std::move(matching);
    }

    std::sort(metas.begin(), metas.end(), [](const LocalChatMeta& a, const LocalChatMeta& b) {
        if (a.pinned != b.pinned)
            return a.pinned;
        if (a.updated_at != b.updated_at)
            return a.updated_at > b.updated_at;
        if (a.created_at != b.created_at)
            return a.created_at > b.created_at;
        return a.id < b.id;
    });
    return metas;
}

Result<LocalChat> LocalChats::get_chat(std::string_view id)
{
    if (auto valid = validate_chat_id(id); !valid)
        return std::move(valid).error();
    Hold held = hold();
    auto chat = read_chat(held, id);
    if (!chat)
        return std::move(chat).error();
    if (!*chat)
        return not_found_error();
    return std::move(**chat);
}

Result<void> LocalChats::save_chat(LocalChat chat, std::optional<std::string> running_msg)
{
    if (auto valid = validate_chat_id(chat.meta.id); !valid)
        return valid;
    Hold held = hold();
    auto disk = read_chat(held, chat.meta.id);
    if (!disk)
        return std::move(disk).error();
    if (*disk) {
        LocalChat& stored = **disk;
        // The agent runtime owns the todo list once the chat exists.
        chat.meta.todos = std::move(stored.meta.todos);
        if (running_msg) {
            chat.meta.allow = std::move(stored.meta.allow);
            auto on_disk = std::find_if(stored.messages.begin(), stored.messages.end(),
                                        [&](const LocalMessage& m) { return m.id == *running_msg; });
            if (on_disk != stored.messages.end()) {
                auto given = std::find_if(chat.messages.begin(), chat.messages.end(),
                                          [&](const LocalMessage& m) { return m.id == *running_msg; });
                if (given != chat.messages.end())
                    *given = std::move(*on_disk);
                else
                    chat.messages.push_back(std::move(*on_disk));
            }
        }
    }
    return write_chat_indexed(held, chat);
}

Result<void> LocalChats::delete_chat(std::string_view id)
{
    if (auto valid = validate_chat_id(id); !valid)
        return valid;
    // One hold for the whole deletion: a save landing between the scan of the other chats and
    // the removal could otherwise start referring to a file about to go.
    Hold held = hold();
    auto deleted = read_chat(held, id);
    std::optional<LocalChat> chat;
    if (deleted && *deleted)
        chat = std::move(**deleted);

    auto entries = load_index(held);
    if (!entries)
        return std::move(entries).error();
    std::erase_if(*entries, [&](const IndexEntry& entry) { return entry.meta.id == id; });

    auto removed = files_->remove(chat_path(id));
    if (!removed && removed.error().code != ErrorCode::not_found)
        return Error(ErrorCode::io, "не удалось удалить чат: " + removed.error().message, removed.error().detail);
    if (auto written = write_index(held, *entries); !written)
        return written;
    if (!chat)
        return {};

    // Every chat file still in the folder counts, not only the index entries: a chat that
    // failed to read while the index loaded is missing from the entries but may still use
    // these files.
    auto remaining = scan_chats_folder(held);
    if (!remaining)
        return {};
    std::set<std::string> in_use;
    for (const auto& [other_id, stamp] : *remaining) {
        auto other = read_chat(held, other_id);
        if (!other)
            return {};  // unsure what is still used: keep every file
        if (!*other)
            continue;
        for (const auto& message : (*other)->messages) {
            for (const auto& attachment : message.attachments)
                in_use.insert(last_component(attachment.path));
        }
    }
    for (const auto& message : chat->messages) {
        for (const auto& attachment : message.attachments) {
            std::string name = last_component(attachment.path);
            if (name.empty() || in_use.contains(name))
                continue;
            auto file = resolve_attachment(attachments_dir_, attachment);
            if (file && *file)
                (void)files_->remove(**file);
        }
    }
    return {};
}

Result<void> LocalChats::update_chat(std::string_view id, const std::function<Result<void>(LocalChat&)>& change)
{
    if (auto valid = validate_chat_id(id); !valid)
        return valid;
    Hold held = hold();
    auto chat = read_chat(held, id);
    if (!chat)
        return std::move(chat).error();
    if (!*chat)
        return not_found_error();
    LocalChat& current = **chat;
    if (auto changed = change(current); !changed)
        return changed;
    current.meta.id = std::string(id);
    return write_chat_indexed(held, current);
}

Result<OldChatFile> read_old_chat_json(ChatFiles& files, const std::filesystem::path& path)
{
    OldChatFile result;
    auto bytes = files.read(path);
    if (!bytes) {
        if (bytes.error().code == ErrorCode::not_found)
            return result;
        return Error(ErrorCode::io, "не удалось прочитать " + file_name_string(path) + ": " + bytes.error().message,
                     bytes.error().detail);
    }
    auto chat = read_old_chat_document(*bytes);
    if (!chat) {
        result.status = OldChatStatus::unreadable;
        return result;
    }
    result.status = OldChatStatus::read;
    result.chat = std::move(*chat);
    return result;
}

}  // namespace kavra::chats
