#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

// The update package is the new executable itself: these check it and put it in place.
namespace kavra::site::update {

// Fails with "пакет обновления — не программа для этого компьютера" unless `package` is an ELF
// file of the running program's class, byte order and machine (read from /proc/self/exe).
Result<void> check_program_for_this_machine(std::string_view package);

// Replaces the program at `executable` (its real path) with `package`, mode 0755, through a
// temporary file in its folder that is flushed and renamed over it, the folder flushed after.
// Every failure removes the temporary file and leaves the old program: "не удалось заменить
// программу в папке {folder}: {error}". Blocking.
Result<void> replace_program(const std::filesystem::path& executable, std::string_view package);

}  // namespace kavra::site::update
