#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "background/automation_records.hpp"
#include "core/result.hpp"

namespace kavra::background {

// The link between a chat whose automation run is live and its task; memory only.
struct ActiveRun {
    std::string task_id;
    std::string msg_id;  // the run's answer
    std::chrono::steady_clock::time_point started;
    // Set with the start record and cleared once the agent run is under way: until then the
    // agent runtime does not know the run, and a scheduler pass must not take it for lost.
    bool starting = false;
    // A scheduler pass found no live run for the chat once; the next such pass closes it (the
    // run may just have left the registry with its end still on the way).
    bool missed = false;
};

// What the scheduler asks the agent runtime to start: a run in `chat_id` answering as
// `msg_id`, with only the permission mode among the run options.
struct RunStart {
    std::string chat_id;
    std::string msg_id;
    std::string provider_id;
    std::string model;
    std::string mode;
};
using RunStarter = std::function<boost::asio::awaitable<Result<void>>(RunStart)>;

// The automations' state: `automations.json`, read once at start, then kept in memory and
// written whole after every change. One lock guards the tasks, the blocked text and the live
// runs together, and is held across the file write, so the file always matches the last
// successful change. Lock order: this store first, then the chat store.
class Automations {
public:
    struct Loaded {
        std::vector<AutomationTask> tasks;
        std::optional<std::string> blocked;
    };

    // The guarded record.
    struct Record {
        std::vector<AutomationTask> tasks;
        // While set, every change and the list fail with this text and the file is never
        // written. Set only at load.
        std::optional<std::string> blocked;
        std::map<std::string, ActiveRun, std::less<>> running;  // by chat id
    };

    using Lock = std::unique_lock<std::mutex>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // Reads the file at start; never fails. A missing file gives an empty list. A file that
    // cannot be read blocks the store with "не удалось прочитать {name}: {error}" (also
    // written to standard error as "автоматизации: …"). A file that is not a valid task list
    // is moved aside silently as "<name>.corrupt-<now>" (or with "-2", "-3" … appended, never
    // replacing an entry); a move that fails blocks the store with "автоматизации: повреждённый
    // файл не удалось отложить, запись остановлена: {error}".
    static Loaded load(const std::filesystem::path& path, std::chrono::system_clock::time_point now);

    Automations(std::filesystem::path path, Loaded loaded);

    const std::filesystem::path& path() const { return path_; }

    Lock lock() { return Lock(mutex_); }
    Record& record(const Lock&) { return record_; }

    // Writes every task, pretty, atomically: "не удалось сохранить {name}: {error}". The
    // lock is held.
    Result<void> save(const Lock& held) const;

    // The change rule: under the lock, fails with the blocked text, else applies `change` to
    // the live record and saves; a failing change or save puts the record back as it was.
    template<typename T, typename F>
    Result<T> change(F&& apply)
    {
        Lock held = lock();
        if (record_.blocked)
            return Error(*record_.blocked);
        Record before = record_;
        Result<T> changed = std::forward<F>(apply)(record_);
        if (!changed) {
            record_ = std::move(before);
            return changed;
        }
        if (auto saved = save(held); !saved) {
            record_ = std::move(before);
            return std::move(saved).error();
        }
        return changed;
    }

    // Runs left "running" by the previous process become "error" ("приложение закрылось до
    // завершения запуска") with the time since their start, saturated (0 when dated ahead).
    // The file is written even when nothing changed; a failed save is rolled back silently.
    void close_interrupted_runs(std::int64_t now_unix);

    // The wall clock of schedules and records, the system's unless a test sets its own.
    void set_clock(WallClock clock);
    std::chrono::system_clock::time_point now() const;
    // The agent start of runs; unset: the agent runtime's own start.
    void set_run_starter(RunStarter starter);
    RunStarter run_starter() const;

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    Record record_;

    mutable std::mutex seams_mutex_;
    WallClock clock_;
    RunStarter starter_;
};

// Whole Unix seconds of `time`, 0 before 1970.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time);

}  // namespace kavra::background
