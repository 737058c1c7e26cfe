#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::background {

// The automations store on `automations.json`: a JSON array of task objects, each with an
// optional `runs` array. Tasks are kept as their JSON objects, so fields this code does not
// know survive a save. `load_note` holds why the file could not be loaded; while it is set,
// nothing repairs or overwrites the file.
class Automations {
public:
    struct Loaded {
        Json tasks = Json::array();
        std::optional<std::string> load_note;
    };

    // Loads the store at start. A missing file gives an empty store; a file that cannot be
    // read gives the note "не удалось прочитать {name}: {error}" (also written to standard
    // error as "автоматизации: {note}"); a file that is read but is not a valid store is
    // renamed to "<name>.corrupt-<now>" silently (a failed rename becomes the note).
    static Loaded load(const std::filesystem::path& path, std::int64_t now_unix);

    Automations(std::filesystem::path path, Loaded loaded);

    const std::filesystem::path& path() const { return path_; }
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    Json& tasks(const std::unique_lock<std::mutex>&) { return tasks_; }
    const std::optional<std::string>& load_note() const { return load_note_; }

    // Writes every task, pretty, atomically. The lock is held.
    Result<void> save(const std::unique_lock<std::mutex>& held) const;

    // Runs left "running" by a previous process become errors: `durationMs` is the time since
    // their start (0 when dated ahead). Nothing changes while a load note is set; when the save
    // fails the tasks return to their state before the walk.
    void fail_interrupted_runs(std::int64_t now_unix);

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    Json tasks_;
    std::optional<std::string> load_note_;
};

// Whether `value` has the store's shape: an array of objects whose `runs`, when present, is
// an array of objects.
bool is_valid_automations(const Json& value);

}  // namespace kavra::background
