#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

// The managed block in Claude Code's personal memory file (`CLAUDE.md` in its configuration
// folder) that imports the about text and the notes index, so Claude Code sees the same memory.
// Only that file is touched; nothing is kept in memory. Every function blocks on file work.
namespace kavra::host {
class Dispatcher;
}

namespace kavra::ext {

inline constexpr std::string_view claude_block_begin = "<!-- kavra:begin -->";
inline constexpr std::string_view claude_block_end = "<!-- kavra:end -->";

struct ClaudeMemoryPaths {
    std::filesystem::path file;  // Claude Code's CLAUDE.md
    std::string about_line;      // "@" and the shown path of the about text
    std::string index_line;      // "@" and the shown path of the notes index
};

// The folder is CLAUDE_CONFIG_DIR when set and not empty, else `.claude` in the profile folder;
// with neither, "не найдена домашняя папка". A shown path is "~/" and the part below the profile
// folder when the file lies inside it, else the full path.
Result<ClaudeMemoryPaths> claude_memory_paths(const std::filesystem::path& home,
                                              const std::optional<std::filesystem::path>& profile);

// The byte range of the managed block: from the start of the begin marker's line to just after
// the line feed that follows the end marker (or the end of the text). A lone begin marker is no
// block.
struct ManagedBlock {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::optional<ManagedBlock> find_managed_block(std::string_view text);

// Puts the block in (enable) or takes it out; answers the linked state after the call. Writes
// nothing when the file already is as asked. Failures: "не удалось прочитать {path}: …",
// "не удалось записать {path}: …".
Result<bool> set_claude_link(const ClaudeMemoryPaths& paths, bool enable);

// Whether the file holds a managed block.
Result<bool> claude_link_state(const ClaudeMemoryPaths& paths);

// claude_link and claude_link_status, on the blocking pool.
void register_claude_link_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::ext
