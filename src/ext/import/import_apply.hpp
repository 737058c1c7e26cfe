#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"
#include "ext/import/import_scan.hpp"

// Importing the items the user ticked: skill folders, command and sub-agent files copied into
// the home folder, instruction files appended to the about text, MCP servers merged into the
// user's `mcp.json`. Nothing that exists is overwritten and the other tools' files are never
// changed. Blocks on file work.
namespace kavra::ext {

class Memory;

struct ImportResult {
    std::vector<std::string> imported;
    std::vector<std::string> skipped;
    std::vector<std::string> errors;

    OrderedJson to_json() const;
};

// Scans afresh and handles the ids in order. The MCP merge runs after the other items, from its
// read of `mcp.json` to its write under the same per-file lock as the MCP commands, so neither
// loses the other's change. Everything is reported inside the result.
ImportResult apply_imports(const ImportEnv& env, const Memory& memory, const std::vector<std::string>& ids);

}  // namespace kavra::ext
