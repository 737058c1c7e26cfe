#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chats/chat_files.hpp"
#include "chats/known_index.hpp"
#include "chats/records.hpp"
#include "chats/run_journal.hpp"
#include "chats/written_chats.hpp"
#include "core/result.hpp"

// The local chat store: one `<id>.jsonl` file per chat in the folder `chats` of the home
// folder, with `index.json` beside them as a cache of every chat's meta, and the path of the
// attachments folder. The folder's contents are the whole state: what the store keeps in memory
// (the chats and the index it wrote last) is used only while the files on disk are the ones it
// wrote (the same bytes, or for a chat file the same inode, size and times as right after its
// write), so changes made outside the program are seen. `index.json` is only a cache: it is
// replaced by rename without waiting for the disk, and checked against the chat files at every
// load.
//
// One lock guards the chats folder. The operations that take an id check it before they take
// the lock or touch the disk ("недопустимый id чата"). Everything blocks on file work: callers
// on the asynchronous runtime run these on its blocking pool. While holding its lock the store
// takes no other lock.
namespace kavra::chats {

// The chat-id rule: a record id (1 to 64 ASCII letters, digits, "-", "_") that is not "index"
// in any letter case. Fails with "недопустимый id чата".
Result<void> validate_chat_id(std::string_view id);

// A running message's journal larger than this and than its chat file is folded into the chat
// file at the step that makes it so.
inline constexpr std::uint64_t journal_fold_bytes = 8u << 20;

class LocalChats {
public:
    // Proof that the caller holds the store lock, for the steps of a compound update.
    class Hold {
    public:
        Hold(Hold&&) = default;

    private:
        friend class LocalChats;
        explicit Hold(std::mutex& mutex)
            : lock_(mutex)
        {
        }
        std::unique_lock<std::mutex> lock_;
    };

    // Opens the store on a home folder and converts old single-object chat files `<id>.json`
    // into chat files, setting each converted one aside as `.moved`. Never fails: problems go
    // to the standard error stream and the old file stays. Creates no folder. Runs before the
    // store is shared.
    static std::shared_ptr<LocalChats> open(const std::filesystem::path& home,
                                            std::shared_ptr<ChatFiles> files = make_disk_chat_files());

    LocalChats(std::filesystem::path chats_dir, std::filesystem::path attachments_dir,
               std::shared_ptr<ChatFiles> files);

    const std::filesystem::path& chats_dir() const { return chats_dir_; }
    const std::filesystem::path& attachments_dir() const { return attachments_dir_; }
    std::filesystem::path chat_path(std::string_view id) const;

    // Takes the store lock (blocking).
    Hold hold();

    // --- Steps for a holder of the lock. ---

    // The chat, none when its file is missing, or "не удалось прочитать чат: …" /
    // "файл чата повреждён". Unreadable lines are skipped; the last meta line wins; a repeated
    // message id replaces the earlier message in place; the id comes from the file name.
    Result<std::optional<LocalChat>> read_chat(const Hold& hold, std::string_view id);
    // Writes the chat file atomically and returns its stamp; "не удалось сохранить чат: …".
    Result<Stamp> write_chat_file(const Hold& hold, const LocalChat& chat);
    // The chat files by id (ascending) with their stamps; a missing folder gives none;
    // "не удалось прочитать папку чатов: …".
    Result<std::map<std::string, Stamp>> scan_chats_folder(const Hold& hold);
    // The index brought up to date with the chat files, ascending by id; written back only
    // when it changed (and never created for an empty folder).
    Result<std::vector<IndexEntry>> load_index(const Hold& hold);
    // Writes `index.json`; "не удалось сохранить index.json: …".
    Result<void> write_index(const Hold& hold, const std::vector<IndexEntry>& entries);
    // Writes the chat and its index entry: possibly index.json (by loading it), then the chat
    // file, then index.json.
    Result<void> write_chat_indexed(const Hold& hold, const LocalChat& chat);

    // --- Whole operations; each takes the lock itself. ---

    // The chats' metas: pinned first, then newer `updatedAt`, newer `createdAt`, id. A query
    // that is not blank keeps the chats whose title or some message's content contains it,
    // compared after full lower-casing. The lock is held while the index loads, except that
    // when more than a few chat files must be read into it (no index yet, or many files changed
    // by outside hands) they are read without the lock and the lock is taken again to write
    // the index. Content reads of the search take no lock (files are only ever replaced whole
    // by rename, so a read sees one complete version) and a chat deleted meanwhile does not
    // match.
    Result<std::vector<LocalChatMeta>> list(std::optional<std::string_view> query = std::nullopt);
    // "чат не найден — возможно, его удалили" when the file is missing.
    Result<LocalChat> get_chat(std::string_view id);
    // Saves a chat sent by the front end (or a background run). When the chat exists on disk,
    // its `todos` stay; with `running_msg` (the message a live run is writing) the disk's
    // `allow` and the disk's copy of that message stay too. A damaged file is never saved over.
    // The index is kept as `update_chat` keeps it.
    // How a caller's streaming messages are taken: as written (the migration of old data brings
    // a run's answer from its journal), or as place-holders of a run's own message (the page's
    // saves: the message on disk with that id is kept, or none is written).
    enum class Streaming { as_given, placeholders };
    Result<void> save_chat(LocalChat chat, std::optional<std::string> running_msg, Streaming streaming = Streaming::as_given);
    // Deletes the chat file and its index entry, then the attachment files that no remaining
    // chat file refers to by the same last path component (only files inside the attachments
    // folder). When any remaining chat file cannot be read, no attachment file is removed.
    // A missing chat file is no error.
    Result<void> delete_chat(std::string_view id);

    // A compound update: under one hold, reads the chat ("чат не найден — возможно, его
    // удалили" when missing), lets `change` alter it and writes it with its index entry.
    // `change` failing writes nothing and returns its error. Never creates a chat. When
    // index.json is as this store last left it (or missing), only this chat's entry is
    // rewritten: the folder is not listed again, and entries of chats changed meanwhile by
    // outside hands are put right by the next list.
    Result<void> update_chat(std::string_view id, const std::function<Result<void>(LocalChat&)>& change);

    // A step of a message a run is still writing: under one hold, gives `change` a chat holding
    // only that message as the chat's readers see it now (no message when the chat has none
    // with this id yet), and appends what `change` altered to the message's journal beside the
    // chat file, waiting for the disk for the journal alone. The chat file stays as it is until
    // the journal is folded into it: by the next write of the chat (the run's last one), or
    // here once the journal passes both `journal_fold_bytes` and the chat file's size. Every read of the chat through the
    // store sees the message as of the last step. "чат не найден — возможно, его удалили"
    // when the chat file is missing; `change` failing writes nothing.
    Result<void> journal_message(std::string_view id, std::string_view msg_id,
                                 const std::function<Result<void>(LocalChat&)>& change);
    // The same step, told as what changed: `make_step` gets the message as the chat's readers
    // see it now (none when the chat has no message with this id yet; valid only during the
    // call) and gives the step from it, so a step costs what it changes however long the
    // message is. The step's tail must carry `msg_id`. `make_step` failing writes nothing.
    Result<void> journal_step(std::string_view id, std::string_view msg_id,
                              const std::function<Result<MessageStep>(const LocalMessage*)>& make_step);
    // The message a live run has in its journal and not yet in the chat file, if any.
    std::optional<LocalMessage> running_message(const Hold& hold, std::string_view id) const;
    // Where the journal of the chat's running message lies.
    std::filesystem::path journal_path(std::string_view id) const;

private:
    // The message a run is writing through the journal, as the journal's last line left it.
    struct Running {
        std::string msg_id;
        std::optional<LocalMessage> last;  // none when the chat file and journal hold no such message
        std::uint64_t journal_bytes = 0;
        std::uint64_t chat_bytes = 0;  // the chat file's size when the journal began
        bool broken = false;  // an append failed: fold before the next one
    };

    struct IndexScan;
    // A chat file's meta read without the lock, with the stamp its file had after the read.
    struct PreRead {
        Stamp stamp;
        std::optional<LocalChatMeta> meta;
    };

    // Reads a chat file; `held` lets the read use the chats this store wrote last.
    Result<std::optional<LocalChat>> read_chat_file(std::string_view id, const Hold* held);
    std::optional<LocalChatMeta> read_chat_meta(std::string_view id);
    Result<Stamp> store_chat_file(LocalChat chat);
    Result<void> store_index(std::vector<IndexEntry> entries, std::vector<std::string> pieces);
    Result<IndexScan> scan_index(const Hold& hold);
    Result<std::vector<IndexEntry>> finish_index(const Hold& hold, IndexScan scan, std::map<std::string, PreRead> reads);
    Result<void> write_chat_indexed_known(const Hold& hold, LocalChat chat);
    void convert_old_files();
    // Folds the journals a program that ended without folding them left behind.
    void fold_left_journals();
    // Puts the running message of a live journal into a chat read from its file.
    void overlay_running(std::string_view id, LocalChat& chat) const;
    // After the chat file was written: the journal is in it now.
    void journal_folded(std::string_view id);

    std::filesystem::path chats_dir_;
    std::filesystem::path attachments_dir_;
    std::shared_ptr<ChatFiles> files_;
    std::mutex mutex_;
    // Guarded by `mutex_`.
    WrittenChats written_;
    KnownIndex known_index_;
    std::uint64_t writes_ = 0;  // counts the store's own writes and removals
    std::map<std::string, Running, std::less<>> running_;  // by chat id
};

// The outcome of reading an old single-object chat file.
enum class OldChatStatus { read, absent, unreadable };
struct OldChatFile {
    OldChatStatus status = OldChatStatus::absent;
    LocalChat chat;  // when read
};

// Reads an old chat file `<id>.json` (a whole `LocalChat` object, valid UTF-8). Fails with
// "не удалось прочитать <file name>: …" when it exists but cannot be read. The chat's id is
// the file's own; callers set it from the file name.
Result<OldChatFile> read_old_chat_json(ChatFiles& files, const std::filesystem::path& path);

}  // namespace kavra::chats
