#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"

// Where the program keeps its stores: the home folder and how it is found.
namespace kavra {

// The home record, fixed at set-up for the life of the process.
struct KavraHome {
    std::filesystem::path dir;                     // the home folder
    std::optional<std::filesystem::path> profile;  // the profile folder used to find it
    bool from_env = false;                         // KAVRA_HOME was set and not empty
};

// The user's profile folder: `HOME` when set and not empty, otherwise the home folder of the
// effective user in the password database; none when neither gives a folder.
std::optional<std::filesystem::path> user_profile_dir();

// The home folder for a value of KAVRA_HOME (empty counts as unset) and a profile folder:
// an absolute KAVRA_HOME as it is, a relative one joined to the current folder (none when
// the current folder cannot be read), else `.kavra` in the profile folder, else none.
// Touches nothing on disk.
std::optional<std::filesystem::path> resolve_home_dir(std::optional<std::string_view> kavra_home,
                                                      const std::optional<std::filesystem::path>& profile);

// The value of the KAVRA_HOME environment variable, if set (possibly empty).
std::optional<std::string_view> kavra_home_env();

// `.relaunch.json` in the home folder resolved from KAVRA_HOME and user_profile_dir alone,
// with no further fall-back: none when that resolution gives none.
std::optional<std::filesystem::path> relaunch_marker_path();

// The last-resort home folder, `.kavra` in the system's temporary folder. It is created
// (mode 0700) when missing, and then refused unless it is a real folder, not a symbolic link,
// owned by the effective user: anyone can create names in the temporary folder, and the home
// folder holds files that later start programs. The message says why in Russian.
Result<std::filesystem::path> fallback_home_dir();

// Creates the home folder and every missing ancestor, each with mode 0700; a folder that
// already exists is left as it is. On failure the message is the system's error text.
Result<void> create_home_dir(const std::filesystem::path& dir);

}  // namespace kavra
