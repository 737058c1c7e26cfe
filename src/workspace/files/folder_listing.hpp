#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "workspace/remote/remote_target.hpp"
#include "workspace/remote/single_flight.hpp"

// One level of a project folder for the files panel's tree, local or remote, with the entries
// that the project's ignore rules leave out marked so the panel can grey them.
namespace kavra::workspace::files {

struct FileEntry {
    std::string name;
    std::string path;  // local: the folder as given joined with the name; remote: a target URI
    bool dir = false;
    std::uint64_t size = 0;  // 0 for a folder
    bool ignored = false;
};

// {name, path, dir, size, ignored}, in that order.
OrderedJson file_entry_json(const FileEntry& entry);
OrderedJson file_entries_json(const std::vector<FileEntry>& entries);

// Folders first, then by the lower-case name compared byte by byte; stable.
void sort_entries(std::vector<FileEntry>& entries);

// The direct entries of a local folder (links followed for their metadata, ".DS_Store" left
// out). Fails with "не удалось открыть папку {path}: {error}". Blocking.
Result<std::vector<FileEntry>> list_dir_local(const std::string& path);

// The shell text that lists a remote folder: an "E\t{kind}\t{size}\t{name}" line per entry,
// then, inside a git work tree, an "I\t{name}" line per ignored entry; exit status 2 when the
// folder cannot be entered.
std::string remote_listing_script(std::string_view posix_path);

// The entries of that script's output for the folder `folder`, unsorted. Lines that do not
// parse and names that could point elsewhere ("/" inside, "." or "..") are left out.
std::vector<FileEntry> parse_remote_listing(std::string_view output, const RemotePath& folder);

// The sorted entries of a remote folder, the run limited to `limit`; calls for the same folder
// that overlap share one run through `flights`. Fails with the runner's text or
// "не удалось открыть папку {path} на сервере". Blocking.
Result<std::vector<FileEntry>> list_dir_remote(const RemotePath& folder, std::chrono::milliseconds limit,
                                               SingleFlight& flights);

}  // namespace kavra::workspace::files
