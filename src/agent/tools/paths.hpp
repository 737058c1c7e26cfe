#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/home_dir.hpp"

// Turning file names as the model wrote them into paths of the run's target, and the test
// whether a path lies inside the project folder.
namespace kavra::agent {

using kavra::user_home_dir;

// Trims (Unicode White_Space), strips "file://", expands "~" and "~/…" to `home`, keeps an
// absolute POSIX path, joins anything else to `base`, and normalises lexically ("." dropped,
// ".." never above "/", repeated "/" collapsed). "\" is an ordinary character; "~user" is not
// expanded. Touches nothing on disk.
std::filesystem::path resolve_tool_path(const std::filesystem::path& base, std::string_view text,
                                        const std::filesystem::path& home);
// The same with `user_home_dir()`.
std::filesystem::path resolve_tool_path(const std::filesystem::path& base, std::string_view text);

// Lexical, component-wise and case-sensitive: `path` equals `root` or lies below it.
bool is_inside_lexically(const std::filesystem::path& root, const std::filesystem::path& path);

// The local inside-project test: the lexical test and, in addition, the canonical form of
// the deepest existing ancestor of `path` lies inside the canonical `root`, so a symbolic
// link out of the project counts as outside. A not-yet-existing path below the root is
// inside. Reads the file system (short, blocking).
bool is_inside(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace kavra::agent
