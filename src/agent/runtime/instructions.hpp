#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "workspace/fwd.hpp"

// The project's instruction files (AGENTS.md, CLAUDE.md, .claude/CLAUDE.md, CLAUDE.local.md
// in the project folder and the folders above it), read at the start of a run.
namespace kavra::agent {

using workspace::FileOps;

// The folders whose files are read, outermost first. Locally with a known home folder: the
// project and its parents up to, not including, the home folder or the root; otherwise the
// project alone.
std::vector<std::filesystem::path> instruction_folders(const std::filesystem::path& project,
                                                       const std::optional<std::filesystem::path>& home, bool remote);

// One file taken: its path as shown and its text (BOM removed, "\r\n" made "\n").
struct InstructionFile {
    std::string path;
    std::string text;
};

// The instruction text of the taken files within the budget of 60,000 characters (40,000 per
// file; a cut file ends at a line end with a note naming the lines left and the offset to
// read from); none when no file was taken.
std::optional<std::string> compose_instructions(const std::vector<InstructionFile>& files);

// Reads the files of every folder through `files` (unreadable, non-UTF-8, blank and repeated
// texts are skipped) and composes the text.
boost::asio::awaitable<std::optional<std::string>> collect_instructions(const FileOps& files,
                                                                        std::filesystem::path project,
                                                                        std::optional<std::filesystem::path> home,
                                                                        bool remote);

}  // namespace kavra::agent
