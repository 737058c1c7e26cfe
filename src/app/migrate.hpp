#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra {
class Credentials;
struct KavraHome;
}  // namespace kavra

// Moving the data of the earlier layout into the home folder, once per start.
namespace kavra::host {
class App;
}  // namespace kavra::host

namespace kavra::app {

// The desktop shell's two per-application folders of the earlier layout.
struct OldDataFolders {
    std::filesystem::path config;  // settings.json, providers.json
    std::filesystem::path data;    // session.json, provider-keys.json, attachments, chats
};

// The folders as the desktop shell names them on Linux: `$XDG_CONFIG_HOME/<identifier>` and
// `$XDG_DATA_HOME/<identifier>`, where a variable that is unset, empty or not absolute gives
// `.config` and `.local/share` in the user's home directory. None when the user's home
// directory is needed and unknown. Touches nothing on disk.
std::optional<OldDataFolders> old_data_folders(std::string_view identifier);

// The chat store as the migration uses it, one store opened on the home folder. Chats travel
// in their JSON form: the chat record's fields with `messages`, whose `attachments` hold
// the stored `path` of each file.
class MigrationChatStore {
public:
    virtual ~MigrationChatStore() = default;
    // An old-format chat file as a chat; none when the file does not exist; a failure when
    // it cannot be read or parsed.
    virtual Result<std::optional<Json>> read_old_chat_json(const std::filesystem::path& file) = 0;
    // Saves a chat into the store, without a message to keep; the Russian reason otherwise.
    virtual Result<void> save_chat(const Json& chat) = 0;
};

// Opens the chat store on a home folder (its `chats` and `attachments`); never fails.
using OpenChatStore = std::function<std::unique_ptr<MigrationChatStore>(const std::filesystem::path& home)>;

// Where the migration finds the old data and the chat store.
struct MigrationSources {
    std::optional<OldDataFolders> folders;  // none: nothing to migrate
    OpenChatStore open_chats;               // empty: old chats stay where they are
};

// Copies or folds what the earlier layout left into the home folder and renames each
// handled old item aside (`.moved`), so later starts find nothing. Nothing happens when
// KAVRA_HOME chose the home folder. Outcomes go to the standard error stream only, ending
// with "перенесено в {папка}: {список}" when something was moved; an item that failed keeps
// its name and is tried again at the next start. Runs on the main thread during set-up,
// before any command is served; takes the credentials lock through the store's operations.
void migrate_old_data(const KavraHome& home, const MigrationSources& sources, Credentials& credentials);

// The same with the real folders and chat store of this program.
void migrate_old_data(const KavraHome& home, host::App& app, Credentials& credentials);

}  // namespace kavra::app
