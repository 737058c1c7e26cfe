#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavra::guard {

struct StdinFeed;
class ShellScan;
class RepositoryBoundary;

// The run's path resolver: a path text as the model wrote it in, an absolute "/"-separated
// path out (it always gives one).
using PathResolver = std::function<std::string(std::string_view text)>;
// True when a resolved path lies, component by component, under the run's project folder.
using InsideTest = std::function<bool(std::string_view path)>;
// The command classifier: the command name, its arguments, its standard input and the scan
// state in; at most one reason out.
using CommandClassifier = std::function<std::optional<std::string>(
    std::string_view name, std::span<const std::string> arguments, const StdinFeed& feed, ShellScan& scan)>;

enum class RunTarget {
    local,   // paths are on this machine: the temporary and secrets tests follow links
    remote,  // paths are on another machine: every test stays lexical
};

// Everything the guard knows about the run. Shared read-only by one analysis.
struct GuardContext {
    PathResolver resolve;
    InsideTest is_inside;
    RunTarget target = RunTarget::local;
    // The user's home folder and the project folder: a temporary folder that holds either
    // of them is not treated as temporary.
    std::string home_dir;
    std::string project_dir;
    // The environment the commands run with, as far as the guard reads it ("TMP", "TMPDIR",
    // "TEMP"); a name missing here is unknown to the analysis.
    std::map<std::string, std::string, std::less<>> shell_environment;
    // The command classifier; empty means `classify_command`.
    CommandClassifier classify;
    // Whether a path reaches a repository's own folder by identity (repository_folders.hpp):
    // the run's local boundary, or what a remote target reported for the call's paths. Null
    // leaves the ".git" text test (and, locally, the same test of the path's links followed).
    std::shared_ptr<const RepositoryBoundary> repository;
    // For a resolved path: why a write there needs consent because the file runs without the
    // user's action (a script a hook or an MCP server starts, a git hooks folder), or nothing.
    // Empty: no such files are known.
    std::function<std::optional<std::string>(std::string_view path)> runs_unattended;
};

}  // namespace kavra::guard
