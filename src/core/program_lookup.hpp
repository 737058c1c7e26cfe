#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Finding a program by its bare name in a PATH value. Only absolute folders count: an empty
// entry names the current folder and a relative one a folder below it, so what they would find
// depends on where the program was started (a project's folder, often), and a file planted
// there would run in place of the program asked for.
namespace kavra {

// The first regular, executable file named `name` in the absolute folders of `search_path`
// (folders separated by ':'), or none; none also for a name that holds a '/'.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name, std::string_view search_path);

// The same in the program's own PATH (none when it is unset).
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

}  // namespace kavra
