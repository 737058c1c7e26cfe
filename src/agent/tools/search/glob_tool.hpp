#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/tool_outcome.hpp"
#include "core/result.hpp"
#include "core/walk/glob_pattern.hpp"

// The Glob tool: the files of a folder whose relative paths match a pattern, newest first.
namespace kavra::agent {

// The pattern with the folder's own path taken off its front (component by component), so an
// absolute pattern inside the folder reads as the relative one; otherwise the pattern as given.
std::string pattern_below(std::string_view pattern, std::string_view folder);

// Local Glob: walks `folder` with the standard filters and matches each regular file's path
// relative to it. Plain result: up to 100 full paths, each with "\n", newest first, and a line
// counting the rest; meta {"count"}. Error texts: "папки нет: …" with the hint of similar names,
// "неверный шаблон: …". Blocking: call it on the blocking pool. Once `stop` is set the walk
// ends at the next file and the result covers what was found so far.
Result<ToolOutcome> glob_tool(std::string_view pattern, const std::filesystem::path& folder,
                              const std::atomic<bool>* stop = nullptr);

// The names of a remote listing (paths relative to `folder`) that the pattern matches, each as
// the folder (trailing "/" removed), "/" and the name; in listing order.
std::vector<std::string> glob_match_paths(std::string_view folder, const std::vector<std::string_view>& names,
                                          const walk::GlobPattern& pattern);

// The result of a Glob whose matches are already in their order.
ToolOutcome glob_result(const std::vector<std::string>& paths);

}  // namespace kavra::agent
