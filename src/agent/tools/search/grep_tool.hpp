#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/tool_outcome.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

// The Grep tool: matching files, per-file counts or matching lines with context, searched with
// PCRE2 over the files the walker yields.
namespace kavra::agent {

// Result lines shown when the call gives no `head_limit` (or 0).
inline constexpr std::uint64_t grep_default_head_limit = 250;

// The most result lines a call gathers before it stops: four times the limit, saturated.
std::uint64_t grep_line_budget(std::uint64_t head_limit);

// Local Grep with the tool's input and the project folder. Unreadable, binary (a NUL among the
// first 8 KiB) and oversized (over 8 MiB) files are skipped. Files are searched in parallel,
// but lines, counts and the stop point are those of an in-order walk. Error texts: the missing
// field, "неверное регулярное выражение: …", "нет такого пути: …", "неверный glob: …", the
// type's text, "type: …". Blocking: call it on the blocking pool. Once `stop` is set the walk
// ends at the next file and the result covers what was searched so far.
Result<ToolOutcome> grep_tool(const Json& input, const std::filesystem::path& project,
                              const std::atomic<bool>* stop = nullptr);

// A `glob` field's globs: split at ",", each trimmed, empty ones dropped.
std::vector<std::string> split_glob_list(std::string_view text);

// The first four globs joined by ", ", with " и др." when there are more.
std::string short_glob_list(const std::vector<std::string>& globs);

// The result text of `lines`: the first head_limit lines, fewer if needed to stay below 60,000
// bytes (at least one), and the line telling how many were shown when some were left out.
std::string grep_lines_text(const std::vector<std::string>& lines, std::uint64_t head_limit);

// The note a literal search adds to the result.
std::string literal_search_note(std::string_view pattern);

}  // namespace kavra::agent
