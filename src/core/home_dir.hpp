#pragma once

#include <filesystem>

namespace kavra {

// The user's home folder: HOME when set and not empty, else the password database's entry,
// else "/".
std::filesystem::path user_home_dir();

}  // namespace kavra
