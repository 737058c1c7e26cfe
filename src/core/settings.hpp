#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/permission_mode.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

// The user's preferences: the settings record and the store on `settings.json`.
namespace kavra {

enum class Theme { system, light, dark };

// The three switches of the message box.
struct Toggles {
    bool web_search = false;
    bool thinking = true;
    PermissionMode mode = PermissionMode::default_mode;

    bool operator==(const Toggles&) const = default;
};

// A chat group; a chat's `group` names one by its id.
struct ChatGroup {
    std::string id;     // 1 to 40 bytes of ASCII letters, digits and '-'
    std::string name;   // trimmed, 1 to 60 characters
    std::string color;  // gray, red, orange, yellow, green, blue or purple

    bool operator==(const ChatGroup&) const = default;
};

// The settings record: 26 keys with their defaults. Every value here has passed the checks
// of `Settings::apply_key`.
struct AppSettings {
    bool shortcut = true;
    bool tray_hint_shown = false;
    Theme theme = Theme::system;
    std::string model;
    Toggles toggles;
    bool sidebar = true;
    std::string sidebar_view = "projects";
    bool memory = true;
    std::vector<std::string> favorites;
    bool show_reasoning = true;
    bool group_explore = true;
    bool group_commands = true;
    bool notifications = true;
    std::string interaction = "queue";
    double zoom = 1.0;
    std::uint32_t code_font_size = 13;
    bool code_wrap = false;
    bool code_line_numbers = true;
    std::map<std::string, std::string> keybindings;  // command id -> accelerator
    std::vector<ChatGroup> groups;
    bool keep_awake = false;
    bool notification_sound = true;
    std::uint32_t auto_archive_days = 0;
    bool computer_use = false;
    std::string subagent_model;
    std::string context_mode = "model";

    bool operator==(const AppSettings&) const = default;
};

// The settings store on `settings.json` in the home folder. Nothing is cached: every
// operation reads the file afresh under the store's one mutex, which it holds across the
// read, the checks and the write. That mutex is always the last lock taken: callers may hold
// another store's lock (Power, Shell) when they call in, and nothing here takes another lock.
// Every operation blocks on file work; asynchronous callers run it on the blocking pool.
class Settings {
public:
    explicit Settings(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // The current record; never fails. A missing, unparsable (set aside) or non-object file
    // gives the defaults; a file that cannot be read gives the defaults too, with the line
    // "настройки: не удалось прочитать settings.json: {}" on the standard error stream.
    AppSettings get();

    // Applies every member of `patch` in key order and saves. Fails with the first refusal
    // ("ожидался объект настроек" when the patch is no object) and then writes nothing.
    // A file that exists but cannot be read fails the update with
    // "не удалось прочитать settings.json: {}" and is left as it is.
    Result<AppSettings> update(const Json& patch);

    // Stores the shell's two flags; failures go to the standard error stream as
    // "настройки: {}". Nothing is written when the file cannot be read.
    void save_shell_prefs(bool shortcut, bool tray_hint_shown);

    // The steps the operations above are made of.
    std::unique_lock<std::mutex> lock();
    // The stored object, with `lock()` held: empty for a missing file, a non-object and
    // content that does not parse (set aside first). A file that cannot be read gives
    // "не удалось прочитать settings.json: {}" and stays untouched.
    Result<Json> load_map(const std::unique_lock<std::mutex>& held) const;
    // Merges the record's 26 keys into the stored object (unknown members stay) and writes
    // it pretty; "не удалось сохранить settings.json: {}" on failure. `lock()` held.
    Result<void> save(Json stored, const AppSettings& record, const std::unique_lock<std::mutex>& held) const;

    // The defaults, then every stored member in key order; a refused member is skipped,
    // keeping whatever its check wrote before refusing.
    static AppSettings from_map(const Json& stored);
    // Checks one member and writes it into the record; the Russian refusal otherwise. For
    // `toggles` and `keybindings` the parts before a refused part stay applied.
    static Result<void> apply_key(AppSettings& record, std::string_view key, const Json& value);
    // The record as its JSON object of 26 keys.
    static Json to_json(const AppSettings& record);

private:
    void check_held(const std::unique_lock<std::mutex>& held) const;

    std::filesystem::path path_;
    mutable std::mutex mutex_;
};

// The ids of the commands whose keys the user may rebind.
inline constexpr std::string_view keybinding_command_ids[] = {
    "new-chat", "find", "search",  "settings", "sidebar", "terminal", "changes",
    "attach",   "back", "forward", "zoom-in",  "zoom-out", "zoom-reset", "screenshot",
};

}  // namespace kavra
