// The settings file both settings benchmarks use: 200 favorites, 100 groups, every keybinding and
// members the store does not know.
#pragma once

#include "core/settings.hpp"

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

}  // namespace kavra::bench
