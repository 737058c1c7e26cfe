#include "background/automations_store.hpp"

#include <cstdio>
#include <system_error>
#include <utility>

#include "core/store.hpp"

namespace kavra::background {

bool is_valid_automations(const Json& value)
{
    if (!value.is_array())
        return false;
    for (const auto& task : value) {
        if (!task.is_object())
            return false;
        auto runs = task.find("runs");
        if (runs == task.end())
            continue;
        if (!runs->is_array())
            return false;
        for (const auto& run : *runs) {
            if (!run.is_object())
                return false;
        }
    }
    return true;
}

Automations::Loaded Automations::load(const std::filesystem::path& path, std::int64_t now_unix)
{
    Loaded loaded;
    auto text = read_text_file(path);
    if (!text) {
        if (text.error().code == ErrorCode::not_found)
            return loaded;
        loaded.load_note = "не удалось прочитать " + file_name_string(path) + ": " + text.error().message;
        std::fprintf(stderr, "автоматизации: %s\n", loaded.load_note->c_str());
        return loaded;
    }
    auto parsed = parse_json(*text);
    if (parsed && is_valid_automations(*parsed)) {
        loaded.tasks = std::move(*parsed);
        return loaded;
    }
    std::filesystem::path aside = path;
    aside += ".corrupt-" + std::to_string(now_unix);
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec)
        loaded.load_note = ec.message();
    return loaded;
}

Automations::Automations(std::filesystem::path path, Loaded loaded)
    : path_(std::move(path)), tasks_(std::move(loaded.tasks)), load_note_(std::move(loaded.load_note))
{
}

Result<void> Automations::save(const std::unique_lock<std::mutex>&) const
{
    return write_pretty_json(path_, tasks_);
}

void Automations::fail_interrupted_runs(std::int64_t now_unix)
{
    auto held = lock();
    if (load_note_)
        return;
    Json before = tasks_;
    for (auto& task : tasks_) {
        auto runs = task.find("runs");
        if (runs == task.end())
            continue;
        for (auto& run : *runs) {
            auto status = run.find("status");
            if (status == run.end() || *status != "running")
                continue;
            std::int64_t at = 0;
            if (auto found = run.find("at"); found != run.end() && found->is_number())
                at = found->get<std::int64_t>();
            std::int64_t elapsed = now_unix - at;
            run["status"] = "error";
            run["error"] = "приложение закрылось до завершения запуска";
            run["durationMs"] = elapsed > 0 ? elapsed * 1000 : 0;
        }
    }
    if (!save(held))
        tasks_ = std::move(before);
}

}  // namespace kavra::background
