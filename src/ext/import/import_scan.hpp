#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

// The scan of other agent tools' configuration in the user's profile folder (Claude Code,
// Claude Desktop, Codex, ZCode, Kimi and the shared `.agents` folder): MCP servers, skills,
// commands, sub-agents and instruction files, as a flat list for the import screen. The scan
// only reads, holds no lock and never fails: what is missing, unreadable or malformed is passed
// over. Blocks on file work.
namespace kavra::ext {

struct ImportEnv {
    std::filesystem::path profile;                // the user's profile folder
    std::optional<std::filesystem::path> appdata;  // APPDATA, when set
    std::filesystem::path home;                   // the program's home folder
    std::string site_host;                        // the service's own host (and port), never imported
};

struct ImportItem {
    std::string id;
    std::string agent;  // the source's label
    std::string kind;   // "mcp", "skill", "command", "agent" or "instructions"
    std::string name;
    std::string detail;
    std::string source;
    bool exists = false;
    std::optional<std::string> note;
    std::optional<std::string> problem;
    // What the import needs, never sent: the converted entry (mcp), the folder (skill), the
    // file (command, agent) or the cleaned text (instructions; definitions hold their text only
    // inside the scan, for its duplicate check).
    Json entry;
    std::filesystem::path path;
    std::string text;

    // The record sent to the front end, members in field order.
    OrderedJson to_json() const;
};

std::vector<ImportItem> scan_imports(const ImportEnv& env);

// The file's text when it is a regular file (links followed) of at most 2 MiB that reads as
// UTF-8; nothing otherwise. Opens without blocking and checks the opened file, so a FIFO in
// the file's place is never read.
std::optional<std::string> read_small_text(const std::filesystem::path& path);

// The words joined with single spaces, cut to 160 characters and "…".
std::string collapse_detail(std::string_view text);

// Whether an argument looks like a secret, given the token before it.
bool looks_secret(std::string_view argument, std::string_view previous);

}  // namespace kavra::ext
