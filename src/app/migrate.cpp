/*
 * Moves settings, login, provider keys, attachments and chats from the two old folders into the
 * home folder. Each step of Migration first checks that the old item exists and that the new place
 * has nothing of its own, then copies or merges, and finally renames the old item aside; that
 * rename is what stops the next start from repeating the work. A step that returns early leaves
 * its item alone, and the later steps still run. Chats go through the MigrationChatStore
 * interface, whose implementation here reads old files and saves into the present store.
 */
#include "app/migrate.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/shell_services.hpp"
#include "chats/chat_store.hpp"
#include "chats/records.hpp"
#include "chats/run_journal.hpp"
#include "core/credentials.hpp"
#include "core/home.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

namespace kavra::app {

namespace fs = std::filesystem;

namespace {

// The old session token must be at least this long, in bytes, to be worth keeping.
constexpr std::size_t min_token_bytes = 20;

void report(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Follows symbolic links, as the old layout's own code did.
bool is_file_entry(const fs::path& path)
{
    // The error_code overload keeps a failed look-up from throwing; the status it returns is then
    // not a regular file, so the answer is false.
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

bool is_folder_entry(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(fs::status(path, ec));
}

// Anything at all at `path`, a dangling link included; a failed look-up counts as nothing.
bool entry_exists(const fs::path& path)
{
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

// The names in a folder; a failure anywhere in the listing fails the whole listing, so an
// item is never moved aside after only part of it was seen.
Result<std::vector<fs::path>> list_folder(const fs::path& folder)
{
    std::error_code ec;
    std::vector<fs::path> entries;
    fs::directory_iterator it(folder, ec);
    // A failed increment also turns the iterator into the end iterator, so only the test of `ec`
    // after the loop tells a complete listing from one cut short.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
    if (ec)
        return Error(ErrorCode::io, ec.message());
    // The order of a directory listing is unspecified; sorting makes the order of copies and
    // messages repeatable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A folder that exists, can be listed and holds an entry matching `counts`.
template<typename Pred>
bool folder_holds(const fs::path& folder, Pred counts)
{
    // A folder that is missing or cannot be listed gives false, so callers treat it as holding
    // nothing.
    auto entries = list_folder(folder);
    return entries && std::any_of(entries->begin(), entries->end(), counts);
}

// Copies through a temporary file beside the target, so a copy killed midway never leaves a
// partial file under the real name (a later start would take it as already migrated).
Result<void> copy_atomically(const fs::path& from, const fs::path& to)
{
    auto bytes = read_text_file(from);
    if (!bytes)
        return std::move(bytes).error();
    return write_atomic(to, *bytes);
}

// The name "index" is reserved in any letter case, because index.json in a chats folder is not a
// chat. The length test is a shortcut: "Index" has 5 bytes and is compared and refused, while
// "index2" has 6 and is accepted as soon as is_valid_id agrees.
bool is_valid_chat_id(std::string_view id)
{
    if (!is_valid_id(id))
        return false;
    if (id.size() != 5)
        return true;
    // Valid ids are ASCII, so an ASCII fold is the whole case comparison.
    return !text::equals_ascii_nocase(id, "index");
}

// The part before the suffix must be a valid chat id. "a1.jsonl" is judged by "a1", "index.json"
// fails on "index", and a bare ".json" fails because the name must be longer than its suffix.
bool is_chat_file_name(const std::string& name)
{
    for (std::string_view suffix : {".jsonl", ".json"}) {
        if (name.size() > suffix.size() && name.ends_with(suffix)
            && is_valid_chat_id(std::string_view(name).substr(0, name.size() - suffix.size())))
            return true;
    }
    return false;
}

// None when the file cannot be read, is not a JSON object or has no string under "token". The
// "user" value is taken over as it stands, whatever its type, and stays null when absent.
std::optional<KavraLogin> read_old_session(const fs::path& path)
{
    auto text = read_text_file(path);
    if (!text)
        return std::nullopt;
    auto json = parse_json(*text);
    if (!json || !json->is_object())
        return std::nullopt;
    auto token = json->find("token");
    if (token == json->end() || !token->is_string())
        return std::nullopt;
    KavraLogin login{token->get<std::string>(), nullptr};
    if (auto user = json->find("user"); user != json->end())
        login.user = *user;
    return login;
}

// All or nothing: one value that is not a string rejects the whole file, so {"a": "k", "b": 5}
// gives none rather than the key for "a".
std::optional<std::map<std::string, std::string>> read_old_provider_keys(const fs::path& path)
{
    auto text = read_text_file(path);
    if (!text)
        return std::nullopt;
    auto json = parse_json(*text);
    if (!json || !json->is_object())
        return std::nullopt;
    std::map<std::string, std::string> keys;
    for (const auto& [id, key] : json->items()) {
        if (!key.is_string())
            return std::nullopt;
        keys[id] = key.get<std::string>();
    }
    return keys;
}

// Attachments stored directly in the old folder now live under the same name in the new one.
void move_attachment_paths(Json& chat, const fs::path& old_folder, const fs::path& new_folder)
{
    // The chat is edited in place, and any part without the expected shape is stepped over
    // unchanged, so an odd message never stops the rest from being rewritten.
    auto messages = chat.find("messages");
    if (messages == chat.end() || !messages->is_array())
        return;
    for (auto& message : *messages) {
        if (!message.is_object())
            continue;
        auto attachments = message.find("attachments");
        if (attachments == message.end() || !attachments->is_array())
            continue;
        for (auto& attachment : *attachments) {
            if (!attachment.is_object())
                continue;
            auto path = attachment.find("path");
            if (path == attachment.end() || !path->is_string())
                continue;
            fs::path stored(path->get<std::string>());
            // Only direct children of the old folder are rewritten: attachments/a.png moves to the
            // new folder, while attachments/sub/a.png has another parent path and keeps its old
            // text. The comparison is on the path as written and does not touch the disk.
            if (stored.has_filename() && stored.parent_path() == old_folder)
                *path = (new_folder / stored.filename()).string();
        }
    }
}

// One pass over the old items, made for a single call of run(). Apart from the home path it keeps
// references to its arguments, so it must not outlive them.
class Migration {
public:
    Migration(const KavraHome& home, const OldDataFolders& folders, const OpenChatStore& open_chats,
              Credentials& credentials)
        : home_(home.dir)
        , folders_(folders)
        , open_chats_(open_chats)
        , credentials_(credentials)
    {
    }

    void run()
    {
        copy_config_file("settings.json");
        copy_config_file("providers.json");
        import_session();
        import_provider_keys();
        // Attachments go before chats, because import_chats rewrites the stored paths to point
        // into the new attachments folder.
        copy_attachments();
        import_chats();
        if (moved_.empty())
            return;
        std::string list;
        // The separator goes before every name but the first, giving for example "session.json,
        // chats".
        for (const auto& name : moved_)
            list += (list.empty() ? "" : ", ") + name;
        report("перенесено в " + path_display_string(home_) + ": " + list);
    }

private:
    // To be called only when nothing more is needed from the item, since after the rename later
    // starts no longer find it under its old name.
    void set_aside(const fs::path& path, const std::string& name)
    {
        move_aside(path);
        // Listed once the rename was asked for: its own failure is reported by move_aside.
        moved_.push_back(name);
    }

    void copy_config_file(const std::string& name)
    {
        fs::path from = folders_.config / name;
        fs::path to = home_ / name;
        // A file already in the home folder wins, and the old one then keeps its name.
        // entry_exists also counts a dangling link, so such a link is not replaced either.
        if (from == to || !is_file_entry(from) || entry_exists(to))
            return;
        // The copy runs only if the folder could be made, and `copied` carries the failure of
        // whichever step went wrong to the one report below.
        Result<void> copied = create_home_dir(home_);
        if (copied)
            copied = copy_atomically(from, to);
        if (!copied) {
            report("перенос " + path_display_string(from) + ": " + copied.error().message);
            return;
        }
        set_aside(from, name);
    }

    void import_session()
    {
        fs::path path = folders_.data / "session.json";
        // A login already stored takes precedence, and the old file is then left where it is.
        if (!is_file_entry(path) || credentials_.login())
            return;
        auto login = read_old_session(path);
        // A file with no usable token, or one shorter than 20 bytes, stores nothing but is still
        // set aside below. Only a failure to store the login keeps it for another try.
        if (login && login->token.size() >= min_token_bytes) {
            if (auto stored = credentials_.set_login(std::move(*login)); !stored) {
                report("перенос сессии: " + stored.error().message);
                return;
            }
        }
        set_aside(path, "session.json");
    }

    void import_provider_keys()
    {
        fs::path path = folders_.data / "provider-keys.json";
        if (!is_file_entry(path))
            return;
        auto stored = credentials_.provider_keys();
        // Keys are imported only into an empty set. A failed read of the stored keys also ends
        // here, since it cannot show that the set is empty.
        if (!stored || !stored->empty())
            return;
        // The merge runs only when the old file gave keys. A file that gave none goes straight to
        // being set aside, and a failed merge leaves it in place.
        if (auto keys = read_old_provider_keys(path); keys && !merge_provider_keys(*keys))
            return;
        set_aside(path, "provider-keys.json");
    }

    // One load-merge-save under the credentials lock; false when the file must stay.
    bool merge_provider_keys(const std::map<std::string, std::string>& keys)
    {
        // The lock is held from the load to the save, so a change made by another holder of it
        // cannot fall between the two and be overwritten.
        auto held = credentials_.lock();
        auto secrets = credentials_.load(held);
        if (!secrets) {
            report("перенос ключей: " + secrets.error().message);
            return false;
        }
        // Kept to skip a needless write: if the old file holds only empty keys and no provider is
        // stored, the erase below brings `secrets` back to this value and nothing is saved.
        Secrets before = *secrets;
        for (const auto& [id, key] : keys)
            secrets->providers[id] = key;
        // Runs over the merged map, so empty entries go whether they came from the old file or
        // were stored before.
        std::erase_if(secrets->providers, [](const auto& entry) { return entry.second.empty(); });
        if (*secrets == before)
            return true;
        if (auto saved = credentials_.save(*secrets, held); !saved) {
            report("перенос ключей: " + saved.error().message);
            return false;
        }
        return true;
    }

    void copy_attachments()
    {
        fs::path from = folders_.data / "attachments";
        fs::path to = home_ / "attachments";
        // Any entry in the new folder, whatever its name, counts as attachments already being
        // there and ends the step.
        if (!is_folder_entry(from) || folder_holds(to, [](const fs::path&) { return true; }))
            return;
        std::error_code ec;
        fs::create_directories(to, ec);
        if (ec) {
            report("перенос вложений: " + ec.message());
            return;
        }
        auto entries = list_folder(from);
        if (!entries) {
            report("перенос вложений: " + entries.error().message);
            return;
        }
        for (const auto& entry : *entries) {
            std::error_code kind_ec;
            // The link itself is examined, not its target, so symbolic links and subfolders are
            // not copied; they remain inside the old folder when it is renamed.
            if (!fs::is_regular_file(fs::symlink_status(entry, kind_ec)))
                continue;
            if (auto copied = copy_atomically(entry, to / entry.filename()); !copied) {
                report("перенос вложений: " + copied.error().message);
                return;
            }
        }
        set_aside(from, "attachments");
    }

    void import_chats()
    {
        fs::path from = folders_.data / "chats";
        if (!is_folder_entry(from) || !open_chats_)
            return;
        // Only chat files count here, so a new chats folder holding nothing but index.json does
        // not block the import.
        if (folder_holds(home_ / "chats", [](const fs::path& entry) {
                return is_chat_file_name(file_name_string(entry));
            }))
            return;
        auto entries = list_folder(from);
        if (!entries)
            return;
        auto store = open_chats_(home_);
        if (!store)
            return;
        for (const auto& entry : *entries) {
            std::string name = file_name_string(entry);
            // A journal such as a1.run.jsonl ends in ".jsonl" and is passed over too; its steps
            // are picked up when a1.json is read.
            if (name == "index.json" || !name.ends_with(".json"))
                continue;
            auto chat = store->read_old_chat_json(entry);
            // The outer test catches a failure to read or parse, the inner one a file that no
            // longer exists. Either way the loop goes on to the next chat.
            if (!chat || !*chat) {
                report("перенос чата " + name + ": файл не читается — остаётся в прежней папке");
                continue;
            }
            move_attachment_paths(**chat, folders_.data / "attachments", home_ / "attachments");
            if (auto saved = store->save_chat(**chat); !saved)
                report("перенос чата " + name + ": " + saved.error().message);
        }
        set_aside(from, "chats");
    }

    fs::path home_;
    const OldDataFolders& folders_;
    const OpenChatStore& open_chats_;
    Credentials& credentials_;
    // Names in the order they were handled; run() joins them into its closing line.
    std::vector<std::string> moved_;
};

std::optional<fs::path> xdg_folder(const char* variable, const fs::path& under_home,
                                   const std::optional<fs::path>& user_home)
{
    const char* value = std::getenv(variable);
    // getenv gives null for an unset variable, so the pointer is tested before its first character
    // is.
    if (value && *value && fs::path(value).is_absolute())
        return fs::path(value);
    if (!user_home)
        return std::nullopt;
    return *user_home / under_home;
}

// The chat store of this program behind the migration's interface. Chats cross it in the
// same JSON form as at the command boundary.
class LocalChatsForMigration final : public MigrationChatStore {
public:
    explicit LocalChatsForMigration(const fs::path& home)
        : files_(chats::make_disk_chat_files())
        , store_(chats::LocalChats::open(home, files_))
    {
    }

    Result<std::optional<Json>> read_old_chat_json(const fs::path& file) override
    {
        // The three outcomes stay apart: a read failure is passed on, an absent file becomes an
        // empty optional, and an unreadable one becomes a corrupt_file error.
        auto old = chats::read_old_chat_json(*files_, file);
        if (!old)
            return std::move(old).error();
        if (old->status == chats::OldChatStatus::absent)
            return std::optional<Json>();
        if (old->status == chats::OldChatStatus::unreadable)
            return Error(ErrorCode::corrupt_file, "файл чата повреждён");
        // An old chat file is named by its chat's id.
        old->chat.meta.id = file.stem().string();
        // A run's steps not yet folded into the chat lie in its journal beside it: they cross
        // with the chat, as opening that folder would have folded them in.
        if (auto journal = files_->read(file.parent_path() / (file.stem().string() + ".run.jsonl")))
            chats::apply_journal(old->chat, *journal);
        return std::optional<Json>(chats::chat_to_json(old->chat));
    }

    Result<void> save_chat(const Json& chat) override
    {
        auto record = chats::chat_from_json(chat);
        if (!record)
            return std::move(record).error();
        return store_->save_chat(std::move(*record), std::nullopt);
    }

private:
    // Must stay declared before `store_`: members are initialised in declaration order, and
    // opening the store uses this one.
    std::shared_ptr<chats::ChatFiles> files_;
    std::shared_ptr<chats::LocalChats> store_;
};

// Each call of the returned function makes a new store, owned by the caller.
OpenChatStore chat_store_opener()
{
    return [](const fs::path& home) -> std::unique_ptr<MigrationChatStore> {
        return std::make_unique<LocalChatsForMigration>(home);
    };
}

}  // namespace

std::optional<OldDataFolders> old_data_folders(std::string_view identifier)
{
    auto user_home = user_profile_dir();
    auto config = xdg_folder("XDG_CONFIG_HOME", ".config", user_home);
    auto data = xdg_folder("XDG_DATA_HOME", fs::path(".local") / "share", user_home);
    if (!config || !data)
        return std::nullopt;
    return OldDataFolders{*config / identifier, *data / identifier};
}

void migrate_old_data(const KavraHome& home, const MigrationSources& sources, Credentials& credentials)
{
    if (home.from_env || !sources.folders)
        return;
    Migration(home, *sources.folders, sources.open_chats, credentials).run();
}

void migrate_old_data(const KavraHome& home, host::App&, Credentials& credentials)
{
    // Tested here as well as in the other overload, so that the environment and the user's folders
    // are not looked up in vain.
    if (home.from_env)
        return;
    // The temporary MigrationSources lives until this call returns, which covers the references
    // Migration keeps to it.
    migrate_old_data(home, MigrationSources{old_data_folders(host::app_identifier), chat_store_opener()}, credentials);
}

}  // namespace kavra::app
