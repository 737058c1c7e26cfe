/*
 * Keeps the automation tasks in memory and mirrors them to one file. Loading yields either a task
 * list or a text that blocks the store, and the constructor takes over that result. Later edits
 * run through `change` in the header, which calls the save here while the record's lock is held.
 * The clock and the run starter sit behind a second mutex, so reading them does not wait for a
 * file write.
 */
#include "background/automations_store.hpp"

#include <cstdio>
#include <limits>
#include <utility>

#include "core/store.hpp"

namespace kavra::background {

std::int64_t unix_seconds(std::chrono::system_clock::time_point time)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    return seconds < 0 ? 0 : seconds;
}

Automations::Loaded Automations::load(const std::filesystem::path& path, std::chrono::system_clock::time_point now)
{
    Loaded loaded;
    auto text = read_text_file(path);
    if (!text) {
        // A missing file leaves the store writable; other read errors block it, since saving the
        // empty list would overwrite tasks that may still be on disk.
        if (text.error().code == ErrorCode::not_found)
            return loaded;
        loaded.blocked = "не удалось прочитать " + file_name_string(path) + ": " + text.error().message;
        std::fprintf(stderr, "автоматизации: %s\n", loaded.blocked->c_str());
        return loaded;
    }
    auto tasks = read_automations(*text);
    if (tasks) {
        loaded.tasks = std::move(*tasks);
        return loaded;
    }
    // A copy set aside never replaces an earlier one: two starts within one second keep both.
    auto moved = rename_to_free_name(path, ".corrupt-" + std::to_string(unix_seconds(now)));
    // With the damaged file still in place, the next save would replace it, so writing stops.
    if (!moved)
        loaded.blocked = "автоматизации: повреждённый файл не удалось отложить, запись остановлена: "
            + moved.error().message;
    return loaded;
}

Automations::Automations(std::filesystem::path path, Loaded loaded)
    : path_(std::move(path))
{
    record_.tasks = std::move(loaded.tasks);
    record_.blocked = std::move(loaded.blocked);
}

// Only the tasks reach the file; live runs and the blocked text do not. `blocked` is not checked
// here, so the caller must do that first.
Result<void> Automations::save(const Lock&) const
{
    auto written = write_atomic(path_, automations_file_text(record_.tasks));
    if (!written) {
        Error error = std::move(written).error();
        error.message = "не удалось сохранить " + file_name_string(path_) + ": " + error.message;
        return error;
    }
    return {};
}

// Must run before this process starts runs of its own: it closes every "running" entry without
// consulting `record.running`.
void Automations::close_interrupted_runs(std::int64_t now_unix)
{
    (void)change<bool>([now_unix](Record& record) -> Result<bool> {
        for (auto& task : record.tasks) {
            for (auto& run : task.runs) {
                if (run.status != RunStatus::running)
                    continue;
                std::uint64_t duration = 0;
                if (now_unix > run.at) {
                    // The difference of two int64 values always fits in uint64; the
                    // milliseconds saturate.
                    std::uint64_t seconds = static_cast<std::uint64_t>(now_unix) - static_cast<std::uint64_t>(run.at);
                    // The largest count that survives the multiplication, 18446744073709551; one
                    // second more would wrap to 384 ms.
                    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 1000;
                    duration = seconds > limit ? std::numeric_limits<std::uint64_t>::max() : seconds * 1000;
                }
                run.status = RunStatus::error;
                run.error = "приложение закрылось до завершения запуска";
                run.duration_ms = duration;
            }
        }
        return true;
    });
}

void Automations::set_clock(WallClock clock)
{
    std::lock_guard held(seams_mutex_);
    clock_ = std::move(clock);
}

std::chrono::system_clock::time_point Automations::now() const
{
    // The clock is copied out and called after the mutex is released, so it may itself use the
    // setters.
    WallClock clock;
    {
        std::lock_guard held(seams_mutex_);
        clock = clock_;
    }
    return clock ? clock() : std::chrono::system_clock::now();
}

void Automations::set_run_starter(RunStarter starter)
{
    std::lock_guard held(seams_mutex_);
    starter_ = std::move(starter);
}

RunStarter Automations::run_starter() const
{
    std::lock_guard held(seams_mutex_);
    return starter_;
}

}  // namespace kavra::background
