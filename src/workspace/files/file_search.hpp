#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "workspace/remote/remote_target.hpp"

// Finding files by name and lines by text below a project folder, local or remote. Trouble
// inside the tree is passed over; only a remote runner failure is an error.
namespace kavra::workspace::files {

inline constexpr std::size_t find_default_limit = 30;
inline constexpr std::size_t find_max_limit = 200;
// The most entries one local search by name or by text passes (the root and every folder,
// file and link it meets), so a search from a huge tree or from "/" ends.
inline constexpr std::size_t find_max_walked = 200000;
inline constexpr std::size_t grep_max_hits = 200;
inline constexpr std::uint64_t grep_max_file_bytes = std::uint64_t{2} * 1024 * 1024;
inline constexpr std::size_t hit_text_chars = 200;

// The walking bound of local searches. The commands use `find_max_walked` unless the app holds
// one of these (tests lower it to walk small trees).
struct FileSearchLimits {
    std::size_t max_walked = find_max_walked;
};

// 30 without a limit, else the limit capped at 200.
std::size_t effective_find_limit(std::optional<std::uint64_t> limit);

// Ranks candidate paths ("/"-separated, relative) for a query already trimmed and lower-cased:
// name matches, then path matches, each shorter first and then by bytes; cut to `limit`.
class NameRanking {
public:
    explicit NameRanking(std::string query)
        : query_(std::move(query))
    {
    }
    // Files one candidate; true when it matched by name.
    bool consider(std::string_view path);
    std::size_t name_matches() const { return by_name_.size(); }
    std::vector<std::string> take(std::size_t limit);

private:
    std::string query_;
    std::vector<std::string> by_name_;
    std::vector<std::string> by_path_;
};

// The query as names are compared with it: trimmed and lower-cased.
std::string name_query(std::string_view query);

std::vector<std::string> find_files_local(const std::string& root, std::string_view query, std::size_t limit,
                                          std::size_t max_walked = find_max_walked);

// The shell text that lists the files below the current folder, each name ended by a NUL, at
// most 200,000 of them: git's view inside a work tree (tracked and untracked, ignored ones left
// out), else every file outside hidden folders and node_modules. NUL-ended names come through
// whole, whatever they hold: letters git would quote, a newline.
std::string remote_file_list_command();

// The names of that listing, relative to its folder: split at NULs, a leading "./" dropped,
// empty names and an unended last one (cut off) skipped.
std::vector<std::string_view> split_remote_file_list(std::string_view listing);

std::string remote_find_script(std::string_view posix_root);
Result<std::vector<std::string>> find_files_remote(const RemotePath& root, std::string_view query,
                                                   std::size_t limit, std::chrono::milliseconds time_limit);

struct GrepHit {
    std::string path;
    std::uint64_t line = 0;
    std::string text;
};

// {path, line, text}, in that order.
OrderedJson grep_hits_json(const std::vector<GrepHit>& hits);

// The text of a hit: trimmed, cut to its first 200 characters.
std::string hit_text(std::string_view line);

// The hits below a local folder, walking at most `max_walked` entries; a set `stop` ends the walk
// at the next entry with the hits found so far. Blocking.
std::vector<GrepHit> grep_local(const std::string& root, std::string_view query,
                                std::size_t max_walked = find_max_walked, const std::atomic<bool>* stop = nullptr);
// The shell text of a remote text search: every hit as "./path", a NUL, "N:text" and a line feed.
std::string remote_grep_script(std::string_view posix_root, std::string_view query);
Result<std::vector<GrepHit>> grep_remote(const RemotePath& root, std::string_view query,
                                         std::chrono::milliseconds time_limit);

// One line of search output whose file name is ended by a NUL (rg --null, grep -Z): the name,
// whatever bytes it holds besides NUL, and what follows it up to the line feed.
struct NamedLine {
    std::string_view path;
    std::string_view rest;
};
// The named lines of such output in order. A "--" line between groups of context comes as an
// empty name with the rest "--"; a last line without its line feed (cut off) is dropped.
std::vector<NamedLine> split_named_lines(std::string_view output);
// A hit from "N:text" after the name, with every leading "./" of the name removed; none when the
// number does not read.
std::optional<GrepHit> parse_grep_line(const NamedLine& line);

}  // namespace kavra::workspace::files
