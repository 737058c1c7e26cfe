#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/autostart.hpp"

namespace kavra::platform {

// Start at login through an XDG autostart entry: a desktop entry file in the user's autostart
// folder that the session runs at login. On writes the whole file atomically; off removes it.
// The state is on exactly when the file exists, starts `executable` (its Exec's first field)
// and is neither `Hidden=true` nor `X-GNOME-Autostart-enabled=false`, the two ways a desktop's
// settings turn an entry off without removing it.
class XdgAutostart final : public Autostart {
public:
    // `entry`: the file; `executable`: the program it starts with `--hidden`. An empty `entry`
    // (no folder for it) makes switching fail and the state unknown; an empty `executable`
    // makes switching on fail and an existing entry count as someone else's.
    XdgAutostart(std::filesystem::path entry, std::filesystem::path executable);

    std::optional<bool> enabled() const override;
    Result<void> set_enabled(bool enabled) override;

private:
    std::filesystem::path entry_;
    std::filesystem::path executable_;
};

// `<config>/autostart/<entry_name>`, where `<config>` is $XDG_CONFIG_HOME, or `~/.config`
// when the variable is unset, empty or not absolute; empty when neither gives a folder.
std::filesystem::path autostart_entry_path(std::string_view entry_name);

// The file the process runs, as the kernel names it; empty when it cannot be told. When that
// file was replaced on disk while the process runs, the path is the one of the new file.
std::filesystem::path running_executable();

}  // namespace kavra::platform
