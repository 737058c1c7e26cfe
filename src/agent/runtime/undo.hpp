#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::host {
class Dispatcher;
}

// Putting back the files that the agent's Write and Edit calls changed.
namespace kavra::agent {

// One recorded change: the file's local path, its whole text before (none when the change
// created it) and the SHA-256 of its bytes after the change (64 lower-case hex characters).
struct UndoStep {
    std::string path;
    std::optional<std::string> before;
    std::string after_hash;
};

// Decodes the command's `steps` ({"path", "before" (string, null or absent), "afterHash"}).
// Fails with an English reason for the shell's decoding text.
Result<std::vector<UndoStep>> undo_steps_from_json(const Json& steps);

// Puts files back, all or nothing as far as can be checked. Steps of one path (exact text)
// merge into one entry, in order of first appearance, keeping the first "before" and the last
// hash. Every entry is checked first: a file that cannot be read or whose SHA-256 differs
// fails the whole call with "После агента эти файлы изменились или пропали — ничего не
// отменено: {paths}" and nothing is touched. Then each entry in order is written back through
// the safe local write (mode kept, never left truncated) or, when it had no text before,
// deleted; the first failure stops with "не удалось вернуть {path}: {error}" or "не удалось
// удалить {path}: {error}". Gives the number of entries. Blocking; takes no lock.
Result<std::uint64_t> undo_files(const std::vector<UndoStep>& steps);

// Registers `agent_undo` (argument `steps`), which runs undo_files on the blocking pool.
void register_undo_command(host::Dispatcher& dispatcher);

}  // namespace kavra::agent
