// The settings file both settings benchmarks use: 200 favorites, 100 groups, every keybinding and
// members the store does not know.
#pragma once

#include "core/settings.hpp"
#include "core/store.hpp"
#include "bench_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kavra::bench {

inline Json realistic_settings()
{
    Json out = Settings::to_json(AppSettings{});
    for (int i = 0; i < 200; ++i)
        out["favorites"].push_back("provider-" + std::to_string(i % 7) + "/model-" + std::to_string(i));
    for (int i = 0; i < 100; ++i)
        out["groups"].push_back({{"color", "blue"}, {"id", "group-" + std::to_string(i)}, {"name", "Группа " + std::to_string(i)}});
    for (auto id : keybinding_command_ids)
        out["keybindings"][std::string(id)] = "CmdOrCtrl+Shift+" + std::string(1, static_cast<char>('A' + id.size()));
    out["windowLayout"] = {{"panes", {1, 2, 3}}, {"split", 0.4}};
    out["legacyFlag"] = true;
    return out;
}

// A settings store on that file in a scratch folder, and the file's bytes; the folder goes with it.
struct RealisticSettingsFile {
    RealisticSettingsFile()
    {
        if (!write_pretty_json(settings.path(), realistic_settings()))
            std::abort();
    }
    ~RealisticSettingsFile() { std::filesystem::remove_all(dir); }

    std::filesystem::path dir = scratch_folder("kavra-bench-settings");
    Settings settings{dir / "settings.json"};
    std::string bytes = dump_pretty(realistic_settings()) + "\n";
};

}  // namespace kavra::bench
