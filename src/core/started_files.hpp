#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The files inside a project that a configured command starts: a hook's command line, or an
// MCP server's program and arguments. Trust in such a configuration covers these files too,
// and the agent asks before it changes one, since they run without the user's action.
//
// The rule is deliberately plain and reads the words of the command, not what the programs do
// with them:
// - A command line is split into words as the shell splits a simple line: blanks separate
//   words; quotes and backslashes group; `;` `&` `|` `(` `)` and line ends separate commands.
//   A word written as an output redirection's target (`> log`) is output, not counted; a
//   here-document's delimiter is not a word.
// - `$KAVRA_PROJECT_DIR`, `$CLAUDE_PROJECT_DIR` and `$PWD` (also in braces) stand for the
//   project folder, where hooks run. A word with any other expansion, a command substitution,
//   a glob character, a leading `~` or a "://" is not known here and not counted.
// - A word holding blanks once unquoted (`bash -c "./run.sh --fast"`) is split again as a
//   command line, a few levels deep.
// - The first word of a command is a program looked up on PATH unless it holds a "/". An
//   option (`-x`, `--flag`) counts only for a value after "=" (`--config=./c.json`), and so
//   does an assignment (`NAME=./x`).
// - Every other word, made absolute against the project folder and folded ("." and ".."),
//   counts when it lies inside the project folder and either holds a "/" (`./x.sh`,
//   `tools/h.py`: named as a path, whether or not it exists yet) or names a regular file
//   that exists (`python3 hook.py`).
// Results are absolute, lexically normal paths in order of first appearance, without repeats.
namespace kavra {

// The project files a command line (run by a shell in the project folder) starts.
std::vector<std::filesystem::path> files_started_by_command_line(std::string_view command_line,
                                                                 const std::filesystem::path& project);

// The project files a program started with `arguments` runs: the program when its name holds
// a "/", and its arguments by the word rule above (relative ones against the project folder).
std::vector<std::filesystem::path> files_started_by_program(std::string_view program,
                                                            std::span<const std::string> arguments,
                                                            const std::filesystem::path& project);

// Adds the files of `more` that `into` does not hold yet, keeping the order.
void add_started_files(std::vector<std::filesystem::path>& into, const std::vector<std::filesystem::path>& more);

// A digest of the files' present contents for a trust fingerprint: each file's path relative
// to the project with the SHA-256 of its bytes, or nothing for a file that cannot be read (a
// missing one). Empty when there are no files, so a configuration that starts no project file
// keeps the fingerprint it had before files were counted.
std::string started_files_digest(const std::vector<std::filesystem::path>& files,
                                 const std::filesystem::path& project);

}  // namespace kavra
