#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Desktop entry files (`.desktop`): how a program's path is written into an `Exec` value so
// that the desktop runs exactly that file, whatever characters its path holds.
namespace kavra::platform {

// `program` as the first field of an `Exec` value, ready to be written after "Exec=": quoted
// whole, with '"', '`', '$' and '\' escaped inside the quotes, then the escapes of string
// values applied (a backslash doubled, tab, line feed and carriage return as \t, \n, \r), and
// '%' doubled so no part of the path reads as a field code. None when the path cannot stand
// in a desktop entry: bytes that are not UTF-8, or another control character.
std::optional<std::string> exec_program_field(const std::filesystem::path& program);

}  // namespace kavra::platform
