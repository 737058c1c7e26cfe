#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/guard/guard_context.hpp"

// Path tests of the guard: secrets files, temporary locations, read exemptions. Paths are
// "/"-separated; components divide at "/" only.
namespace kavra::guard {

// Calls `visit` with each piece of `path` between slashes, in order, empty ones included ("/a"
// gives "" and "a").
template<typename Visit>
void for_each_path_piece(std::string_view path, Visit visit)
{
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos)
            slash = path.size();
        visit(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
}

// The components of a path as texts: "/" for the root, "." for a leading current-folder
// component, ".." for a parent component, otherwise the name. Repeated separators and inner
// "." components vanish; invalid UTF-8 comes out with replacement characters.
std::vector<std::string> path_component_texts(std::string_view path);

// The same components as views into `path`, bytes as written.
std::vector<std::string_view> path_component_views(std::string_view path);

// True when `path` begins, component by component, with `prefix`.
bool path_starts_with(std::string_view path, std::string_view prefix);

// Lexical secrets-file test. A component holding glob characters is read by its literal parts:
// "?" and "[…]" match as in the shell (a leading "." must be written), while "*" names
// nothing by itself, so "*.pem", ".env*" and "~/.ssh/*" are secrets and "*" or "*.json" are
// not (what a star matches is read from the folder by the shell analysis). Glob comparisons
// made are added to `steps` when given, for the caller's work counter.
bool is_secrets_path(std::string_view path, std::uint64_t* steps = nullptr);

// True when the name, lower-cased, holds one of the secret words ("secret", "passw",
// "api_key" …).
bool has_secret_word(std::string_view name);

// True when some name component is ".git" in any ASCII case (a case-insensitive file system,
// and git itself, treat ".GIT" as the same folder), or a glob component that can match it.
bool has_git_component(std::string_view path, std::uint64_t* steps = nullptr);

// True when a glob pattern (shell syntax: "*", "?", "[…]") matches the whole name; a leading
// "." of the name must be matched by a written ".". Runs in O(pattern × name).
bool glob_matches(std::string_view pattern, std::string_view name, std::uint64_t* steps = nullptr);

// The operating system's temporary folder: TMPDIR, else "/tmp", looked up at each call.
// Empty when it is not absolute, is the root, or holds the home or the project folder.
std::string system_temp_dir(const GuardContext& context);

// What lstat and readlink said about each path asked within one analysis: the paths of one
// script share their folders, so each folder costs one system call however often it is met.
// One per analysis and thread; the answers are never refreshed.
class LinkCache {
public:
    enum class Kind : std::uint8_t { missing, plain, link, unreadable_link };
    struct Entry {
        Kind kind = Kind::missing;
        std::string target;  // for Kind::link, as readlink gave it
    };
    // The answer for an absolute path, asked of the file system the first time only.
    const Entry& look(const std::string& path);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

// The path with every symbolic link in its existing part followed (lstat/readlink only; a
// dangling link is followed, the missing rest is appended as written). Nothing for a link
// loop, a relative path or a path too long to exist. With a cache, answers already known
// in this analysis are reused.
std::optional<std::string> follow_links(std::string_view path, LinkCache* cache = nullptr);

// The temporary-location test. On a local run the path's links are followed first, so a
// link out of a temporary folder does not count; a link loop is not temporary.
bool is_temp_location(std::string_view path, const GuardContext& context, LinkCache* cache = nullptr);

// The secrets test of a resolved path; on a local run it also holds when the path's links
// lead to a secrets file.
bool is_secrets_location(std::string_view path, const GuardContext& context, std::uint64_t* steps = nullptr,
                         LinkCache* cache = nullptr);

// True when the path lies in a repository's own folder: by its text (a ".git" component), on a
// local run also once its links are followed, and by identity through the context's
// repository boundary (the git folder and common folder wherever git keeps them, and hard
// links to files there).
bool is_git_internals_location(std::string_view path, const GuardContext& context, std::uint64_t* steps = nullptr,
                               LinkCache* cache = nullptr);

// Paths outside the project that may be read without a question (package caches, system
// headers and documentation).
bool is_read_exempt(std::string_view path);

}  // namespace kavra::guard
