#include "chats/chat_store.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>
#include <utility>

#include "chats/attachments.hpp"
#include "chats/chat_file_reader.hpp"
#include "chats/content_filter.hpp"
#include "chats/run_journal.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

namespace kavra::chats {

namespace {

constexpr std::string_view chat_suffix = ".jsonl";
constexpr std::string_view old_suffix = ".json";
constexpr std::string_view journal_suffix = ".run.jsonl";
constexpr const char* index_name = "index.json";
// A list that finds more changed chat files than this reads them without the lock.
constexpr std::size_t max_reads_under_lock = 64;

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
    store->fold_left_journals();
    return store;
}

std::filesystem::path LocalChats::chat_path(std::string_view id) const
{
    return chats_dir_ / (std::string(id) + std::string(chat_suffix));
}

std::filesystem::path LocalChats::journal_path(std::string_view id) const
{
    return chats_dir_ / (std::string(id) + std::string(journal_suffix));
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

void LocalChats::fold_left_journals()
{
    auto names = files_->list(chats_dir_);
    if (!names)
        return;
    Hold held = hold();
    for (const auto& name : *names) {
        auto id = chat_id_of(name, journal_suffix);
        if (!id)
            continue;
        std::string shown = text::to_valid_utf8(name);
        auto journal = files_->read(journal_path(*id));
        if (!journal)
            continue;
        auto chat = read_chat(held, *id);
        if (!chat) {
            print_line("журнал ответа " + shown + " не сведён: " + chat.error().message);
            continue;
        }
        if (!*chat) {
            // The chat was deleted: its answer goes with it.
            (void)files_->remove(journal_path(*id));
            continue;
        }
        apply_journal(**chat, *journal);
        if (auto written = write_chat_indexed_known(held, std::move(**chat)); !written) {
            print_line("журнал ответа " + shown + " не сведён: " + written.error().message);
            continue;
        }
        (void)files_->remove(journal_path(*id));
    }
}

void LocalChats::overlay_running(std::string_view id, LocalChat& chat) const
{
    auto running = running_.find(id);
    if (running == running_.end() || running->second.journal_bytes == 0 || !running->second.last)
        return;
    const LocalMessage& last = *running->second.last;
    auto it = std::find_if(chat.messages.begin(), chat.messages.end(),
                           [&](const LocalMessage& m) { return m.id == last.id; });
    if (it != chat.messages.end())
        *it = last;
    else
        chat.messages.push_back(last);
}

std::optional<LocalMessage> LocalChats::running_message(const Hold&, std::string_view id) const
{
    auto running = running_.find(id);
    if (running == running_.end() || running->second.journal_bytes == 0)
        return std::nullopt;
    return running->second.last;
}

void LocalChats::journal_folded(std::string_view id)
{
    auto running = running_.find(id);
    if (running == running_.end())
        return;
    if (running->second.journal_bytes != 0) {
        ++writes_;
        auto removed = files_->remove(journal_path(id));
        if (!removed && removed.error().code != ErrorCode::not_found)
            print_line("не удалось удалить журнал ответа: " + removed.error().message);
    }
    // The next step starts a new journal over what the chat file holds now.
    running_.erase(running);
}

Result<std::optional<LocalChat>> LocalChats::read_chat_file(std::string_view id, const Hold* held)
{
    using Found = std::optional<LocalChat>;
    auto read_failed = [](Error error) -> Result<Found> {
        if (error.code == ErrorCode::not_found)
            return Found();
        return Error(ErrorCode::io, "не удалось прочитать чат: " + error.message, error.detail);
    };
    std::string bytes;
    const std::string* known = held ? written_.bytes_of(id) : nullptr;
    if (known) {
        // The same inode with the same size and times as right after this store's write: no
        // other hand has replaced or rewritten it, and its bytes need not be read.
        if (const FileVersion* version = written_.version_of(id)) {
            if (files_->version(chat_path(id)) == *version)
                return written_.chat_of(id);
        }
        // The file as this store wrote it last: the chat it remembers is what parsing gives.
        auto changed = files_->read_unless(chat_path(id), *known);
        if (!changed)
            return read_failed(std::move(changed).error());
        if (!*changed)
            return written_.chat_of(id);
        bytes = std::move(**changed);
    } else {
        auto read = files_->read(chat_path(id));
        if (!read)
            return read_failed(std::move(read).error());
        bytes = std::move(*read);
    }
    auto chat = parse_chat_file(bytes, id);
    if (!chat)
        return std::move(chat).error();
    return Found(std::move(*chat));
}

std::optional<LocalChatMeta> LocalChats::read_chat_meta(std::string_view id)
{
    auto bytes = files_->read(chat_path(id));
    if (!bytes)
        return std::nullopt;
    auto meta = parse_chat_meta(*bytes, id);
    if (!meta)
        return std::nullopt;
    return std::move(*meta);
}

Result<std::optional<LocalChat>> LocalChats::read_chat(const Hold& held, std::string_view id)
{
    auto chat = read_chat_file(id, &held);
    if (chat && *chat)
        overlay_running(id, **chat);
    return chat;
}

Result<Stamp> LocalChats::write_chat_file(const Hold&, const LocalChat& chat)
{
    return store_chat_file(chat);
}

Result<Stamp> LocalChats::store_chat_file(LocalChat chat)
{
    auto path = chat_path(chat.meta.id);
    // Same bytes, and the values reading them gives: the writer can then vouch for its lines
    // and an unchanged message compares equal to the one remembered.
    for (auto& message : chat.messages)
        settle_message(message);
    if (written_.unchanged(chat)) {
        // The very bytes written last: written again straight from memory.
        ++writes_;
        auto written = files_->write_atomic(path, *written_.bytes_of(chat.meta.id));
        if (!written) {
            return Error(ErrorCode::io, "не удалось сохранить чат: " + written.error().message,
                         written.error().detail);
        }
        Stamp stamp = files_->stamp(path);
        written_.rewritten(chat.meta.id, files_->version(path));
        journal_folded(chat.meta.id);
        return stamp;
    }
    ChatFileText text = written_.file_text(chat);
    ++writes_;
    auto written = files_->write_atomic(path, text.bytes);
    if (!written) {
        return Error(ErrorCode::io, "не удалось сохранить чат: " + written.error().message,
                     written.error().detail);
    }
    Stamp stamp = files_->stamp(path);
    std::string id = chat.meta.id;
    written_.remember(std::move(chat), std::move(text), files_->version(path));
    journal_folded(id);
    return stamp;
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

// The index compared with the folder: the entries still true, and the chat files to read.
struct LocalChats::IndexScan {
    bool existed = true;
    bool changed = false;
    bool remembered = false;  // the document read is the one `known_index_` holds
    std::string bytes;        // the document read, when it parsed
    std::vector<IndexEntry> kept;
    std::vector<std::string> kept_pieces;
    std::vector<std::pair<std::string, Stamp>> stale;  // ascending by id, like `kept`
};

Result<LocalChats::IndexScan> LocalChats::scan_index(const Hold& held)
{
    IndexScan scan;
    std::vector<IndexEntry> document;
    std::vector<std::string> pieces;
    auto bytes = files_->read(chats_dir_ / index_name);
    if (!bytes) {
        if (bytes.error().code != ErrorCode::not_found) {
            return Error(ErrorCode::io, std::string("не удалось прочитать ") + index_name + ": " + bytes.error().message,
                         bytes.error().detail);
        }
        scan.existed = false;
        scan.changed = true;
    } else if (known_index_.matches(*bytes)) {
        document = known_index_.entries();
        pieces = known_index_.pieces();
        scan.remembered = true;
    } else if (auto entries = read_index_document(*bytes)) {
        document = std::move(*entries);
        pieces.resize(document.size());
        scan.bytes = std::move(*bytes);
    } else {
        scan.changed = true;
    }

    // The last entry of a repeated id counts.
    std::unordered_map<std::string_view, std::size_t> known;
    known.reserve(document.size());
    for (std::size_t i = 0; i < document.size(); ++i) {
        auto [it, inserted] = known.try_emplace(document[i].meta.id, i);
        if (!inserted) {
            scan.changed = true;
            it->second = i;
        }
    }

    auto scanned = scan_chats_folder(held);
    if (!scanned)
        return std::move(scanned).error();
    scan.kept.reserve(scanned->size());
    scan.kept_pieces.reserve(scanned->size());
    for (const auto& [id, stamp] : *scanned) {
        auto it = known.find(id);
        if (it != known.end()) {
            std::size_t at = it->second;
            known.erase(it);
            if (document[at].stamp == stamp) {
                scan.kept.push_back(std::move(document[at]));
                scan.kept_pieces.push_back(std::move(pieces[at]));
                continue;
            }
        }
        scan.changed = true;
        scan.stale.emplace_back(id, stamp);
    }
    if (!known.empty())
        scan.changed = true;
    return scan;
}

Result<std::vector<IndexEntry>> LocalChats::finish_index(const Hold&, IndexScan scan,
                                                          std::map<std::string, PreRead> reads)
{
    std::vector<IndexEntry> fresh;
    fresh.reserve(scan.stale.size());
    for (const auto& [id, stamp] : scan.stale) {
        auto pre = reads.find(id);
        std::optional<LocalChatMeta> meta;
        Stamp now = stamp;
        if (pre != reads.end() && pre->second.stamp == stamp) {
            meta = std::move(pre->second.meta);
        } else {
            // Changed since the scan (by a hand outside the program): read it again, under
            // the lock, with the stamp it has now.
            if (pre != reads.end())
                now = files_->stamp(chat_path(id));
            meta = read_chat_meta(id);
        }
        // A chat that cannot be read is left out, and read again at every load.
        if (meta)
            fresh.push_back(IndexEntry{std::move(*meta), now});
    }

    // Both lists are ascending by id: merge them.
    std::vector<IndexEntry> result;
    std::vector<std::string> pieces;
    result.reserve(scan.kept.size() + fresh.size());
    pieces.reserve(scan.kept.size() + fresh.size());
    std::size_t k = 0;
    for (auto& entry : fresh) {
        while (k < scan.kept.size() && scan.kept[k].meta.id < entry.meta.id) {
            result.push_back(std::move(scan.kept[k]));
            pieces.push_back(std::move(scan.kept_pieces[k]));
            ++k;
        }
        result.push_back(std::move(entry));
        pieces.emplace_back();
    }
    for (; k < scan.kept.size(); ++k) {
        result.push_back(std::move(scan.kept[k]));
        pieces.push_back(std::move(scan.kept_pieces[k]));
    }

    if (scan.changed && (scan.existed || !result.empty())) {
        auto written = store_index(result, std::move(pieces));
        if (!written)
            return std::move(written).error();
    } else if (!scan.changed && !scan.remembered) {
        known_index_.remember(std::move(scan.bytes), result, std::move(pieces));
    }
    return result;
}

Result<std::vector<IndexEntry>> LocalChats::load_index(const Hold& held)
{
    auto scan = scan_index(held);
    if (!scan)
        return std::move(scan).error();
    return finish_index(held, std::move(*scan), {});
}

Result<void> LocalChats::write_index(const Hold&, const std::vector<IndexEntry>& entries)
{
    return store_index(entries, {});
}

Result<void> LocalChats::store_index(std::vector<IndexEntry> entries, std::vector<std::string> pieces)
{
    std::string bytes = join_index_pieces(entries, pieces);
    ++writes_;
    known_index_.forget();
    auto written = files_->write_cache(chats_dir_ / index_name, bytes);
    if (!written) {
        return Error(ErrorCode::io, std::string("не удалось сохранить ") + index_name + ": " + written.error().message,
                     written.error().detail);
    }
    known_index_.remember(std::move(bytes), std::move(entries), std::move(pieces));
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

Result<void> LocalChats::write_chat_indexed_known(const Hold& held, LocalChat chat)
{
    // When index.json is exactly what this store last read or wrote, its entries are known
    // and only this chat's entry changes. Entries of chats changed by outside hands since are
    // left for the next load, which checks every entry against its file anyway; a lone update
    // therefore costs no listing and no parse of the whole index. An index that is missing,
    // or that parses without a repeated id, is taken as it stands too; a damaged one, or one
    // that cannot be read, goes the whole way.
    auto bytes = files_->read(chats_dir_ / index_name);
    if (!bytes) {
        if (bytes.error().code != ErrorCode::not_found)
            return write_chat_indexed(held, chat);
        known_index_.remember(std::string(), {});
    } else if (!known_index_.matches(*bytes)) {
        auto entries = read_index_document(*bytes);
        if (!entries)
            return write_chat_indexed(held, chat);
        std::set<std::string_view> ids;
        for (const auto& entry : *entries) {
            if (!ids.insert(entry.meta.id).second)
                return write_chat_indexed(held, chat);
        }
        known_index_.remember(std::move(*bytes), std::move(*entries));
    }
    LocalChatMeta meta = chat.meta;
    auto stamp = store_chat_file(std::move(chat));
    if (!stamp) {
        known_index_.forget();
        return std::move(stamp).error();
    }
    std::string document = known_index_.put(IndexEntry{std::move(meta), *stamp});
    ++writes_;
    auto written = files_->write_cache(chats_dir_ / index_name, document);
    if (!written) {
        known_index_.forget();
        return Error(ErrorCode::io, std::string("не удалось сохранить ") + index_name + ": " + written.error().message,
                     written.error().detail);
    }
    known_index_.written(std::move(document));
    return {};
}

Result<std::vector<LocalChatMeta>> LocalChats::list(std::optional<std::string_view> query)
{
    std::vector<IndexEntry> entries;
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> running_texts;
    {
        Hold held = hold();
        auto scan = scan_index(held);
        if (!scan)
            return std::move(scan).error();
        std::map<std::string, PreRead> reads;
        if (scan->stale.size() > max_reads_under_lock) {
            // Many chat files to read (no index yet, or many changed outside): read them
            // without the lock so that agent runs can write meanwhile. A read counts when the
            // file's stamp after it is still the one the scan saw.
            std::uint64_t writes_before = writes_;
            auto stale = scan->stale;
            held.lock_.unlock();
            for (const auto& [id, stamp] : stale) {
                PreRead pre;
                pre.meta = read_chat_meta(id);
                pre.stamp = files_->stamp(chat_path(id));
                reads.emplace(id, std::move(pre));
            }
            held.lock_.lock();
            // The store wrote meanwhile: compare the folder again; the reads still count for
            // the files left as they were.
            if (writes_ != writes_before) {
                scan = scan_index(held);
                if (!scan)
                    return std::move(scan).error();
            }
        }
        auto loaded = finish_index(held, std::move(*scan), std::move(reads));
        if (!loaded)
            return std::move(loaded).error();
        entries = std::move(*loaded);
        // Messages of live runs are newer in their journals than in their chat files.
        if (query && !text::trim(*query).empty()) {
            for (const auto& [id, state] : running_) {
                if (state.journal_bytes != 0 && state.last)
                    running_texts.emplace(id, std::make_pair(state.last->id, state.last->content));
            }
        }
    }
    std::vector<LocalChatMeta> metas;
    metas.reserve(entries.size());
    for (auto& entry : entries)
        metas.push_back(std::move(entry.meta));

    std::string_view trimmed = query ? text::trim(*query) : std::string_view();
    if (!trimmed.empty()) {
        std::string needle = text::to_lower(trimmed);
        ContentFilter filter(needle);
        std::vector<LocalChatMeta> matching;
        for (auto& meta : metas) {
            bool match = contains_lowered(meta.title, needle);
            if (!match) {
                // No lock here: a writer only ever replaces a chat file whole by rename, so
                // this read sees one complete version, and a long search never holds up a run.
                // A file missing or unreadable now is no match.
                auto running = running_texts.find(meta.id);
                if (running != running_texts.end())
                    match = contains_lowered(running->second.second, needle);
                auto bytes = match ? Result<std::string>(std::string()) : files_->read(chat_path(meta.id));
                if (!match && bytes && filter.may_match(*bytes)) {
                    auto chat = parse_chat_file(*bytes, meta.id);
                    match = chat && std::any_of(chat->messages.begin(), chat->messages.end(), [&](const LocalMessage& m) {
                                if (running != running_texts.end() && m.id == running->second.first)
                                    return false;  // its newer text was looked at above
                                return contains_lowered(m.content, needle);
                            });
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

Result<void> LocalChats::save_chat(LocalChat chat, std::optional<std::string> running_msg, Streaming streaming)
{
    if (auto valid = validate_chat_id(chat.meta.id); !valid)
        return valid;
    Hold held = hold();
    auto disk = read_chat(held, chat.meta.id);
    if (!disk)
        return std::move(disk).error();
    // A streaming message is its run's to write, never the caller's. The page sends the one its
    // copy holds in its place: the copy may have been read while the run was live and be saved
    // after the run wrote its answer, and only the message's presence tells that. It takes the
    // message on disk with its id, or is left out when the disk has none. Such a copy keeps
    // what the run owns as a save during the run does (the rules "always allow" added to it).
    const bool placeholders = streaming == Streaming::placeholders;
    const bool read_during_run = running_msg
                                 || (placeholders && std::any_of(chat.messages.begin(), chat.messages.end(), [](const LocalMessage& m) {
                                        return m.status == "streaming";
                                    }));
    std::erase_if(chat.messages, [&](LocalMessage& given) {
        if (!placeholders || given.status != "streaming")
            return false;
        if (!*disk)
            return true;
        const auto& on_disk = (*disk)->messages;
        auto same = std::find_if(on_disk.begin(), on_disk.end(), [&](const LocalMessage& m) { return m.id == given.id; });
        if (same == on_disk.end())
            return true;
        given = *same;
        return false;
    });
    if (*disk) {
        LocalChat& stored = **disk;
        // The agent runtime owns the todo list once the chat exists.
        chat.meta.todos = std::move(stored.meta.todos);
        if (read_during_run)
            chat.meta.allow = std::move(stored.meta.allow);
        if (running_msg) {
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
    return write_chat_indexed_known(held, std::move(chat));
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

    ++writes_;
    written_.forget(id);
    if (auto running = running_.find(id); running != running_.end()) {
        if (running->second.journal_bytes != 0)
            (void)files_->remove(journal_path(id));
        running_.erase(running);
    }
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
    return write_chat_indexed_known(held, std::move(current));
}

Result<void> LocalChats::journal_message(std::string_view id, std::string_view msg_id,
                                         const std::function<Result<void>(LocalChat&)>& change)
{
    bool absent = false;  // `change` left no such message: nothing to write
    auto stepped = journal_step(id, msg_id, [&](const LocalMessage* kept) -> Result<MessageStep> {
        LocalChat step;
        step.meta.id = std::string(id);
        if (kept)
            step.messages.push_back(*kept);
        if (auto changed = change(step); !changed)
            return std::move(changed).error();
        auto message = std::find_if(step.messages.begin(), step.messages.end(),
                                    [&](const LocalMessage& m) { return m.id == msg_id; });
        if (message == step.messages.end()) {
            absent = true;
            return Error(ErrorCode::not_found, "нет такого сообщения");
        }
        settle_message(*message);
        return step_between(kept, *message);
    });
    if (absent)
        return {};
    return stepped;
}

Result<void> LocalChats::journal_step(std::string_view id, std::string_view msg_id,
                                      const std::function<Result<MessageStep>(const LocalMessage*)>& make_step)
{
    if (auto valid = validate_chat_id(id); !valid)
        return valid;
    Hold held = hold();
    // Writes the chat file with the journal folded in (which ends the journal).
    auto fold = [&]() -> Result<void> {
        auto chat = read_chat(held, id);
        if (!chat)
            return std::move(chat).error();
        if (!*chat)
            return not_found_error();
        return write_chat_indexed_known(held, std::move(**chat));
    };
    auto running = running_.find(id);
    // Another message's journal, or one whose last append failed part way: folded first, so
    // that one journal holds one message and every line of it reads.
    if (running != running_.end() && (running->second.msg_id != msg_id || running->second.broken)) {
        if (auto folded = fold(); !folded)
            return folded;
        running = running_.find(id);
    }
    if (running == running_.end()) {
        auto chat = read_chat(held, id);
        if (!chat)
            return std::move(chat).error();
        if (!*chat)
            return not_found_error();
        Running fresh;
        fresh.msg_id = std::string(msg_id);
        fresh.chat_bytes = files_->stamp(chat_path(id)).size;
        for (auto& message : (*chat)->messages) {
            if (message.id == msg_id) {
                fresh.last = std::move(message);
                break;
            }
        }
        running = running_.emplace(std::string(id), std::move(fresh)).first;
    }
    Running& state = running->second;

    auto step = make_step(state.last ? &*state.last : nullptr);
    if (!step)
        return std::move(step).error();
    if (step->tail.id != msg_id)
        return Error(ErrorCode::invalid_argument, "шаг ответа относится к другому сообщению");
    std::string line = journal_step_line(*step);
    ++writes_;
    auto appended = files_->append_synced(journal_path(id), line);
    if (!appended) {
        // The journal may end in part of this line now: the steps before it go into the chat
        // file, or, failing that, into it before the next step appends anything.
        state.broken = true;
        state.journal_bytes = std::max<std::uint64_t>(state.journal_bytes, 1);
        (void)fold();
        return Error(ErrorCode::io, "не удалось сохранить чат: " + appended.error().message, appended.error().detail);
    }
    if (!state.last)
        state.last.emplace();
    apply_step(*state.last, std::move(*step));
    state.journal_bytes += line.size();
    // A journal as large as the chat file is folded in: a fold rewrites the whole file, so
    // it waits until the steps since the last one have written as much, and a step's share of
    // the folds stays the size of the step however long the chat grows.
    if (state.journal_bytes <= std::max(journal_fold_bytes, state.chat_bytes))
        return {};
    return fold();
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
