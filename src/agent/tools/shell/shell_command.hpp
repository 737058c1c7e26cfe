#pragma once

#include "core/child_process.hpp"
#include "core/result.hpp"
#include "workspace/remote/remote_target.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavra::workspace {
class RemoteRunner;
}

// Command lines of the agent's shell commands: bash in the project folder for a local project,
// a POSIX login shell on the far side (through the remote runner) for a remote one; and the
// stopping of a remote command's process group.
namespace kavra::agent::shell {

// Where a command runs.
struct LocalExec {
    std::filesystem::path folder;
};
struct RemoteExec {
    std::shared_ptr<workspace::RemoteRunner> runner;
    workspace::RemotePath path;
    // Where a remote kill waits when no thread of its own can be made (may be empty).
    boost::asio::any_io_executor blocking;
};
struct ExecTarget {
    std::variant<LocalExec, RemoteExec> where;

    bool remote() const { return std::holds_alternative<RemoteExec>(where); }
};

// The programs a local command runs under. Tests point `bash` and `sh` elsewhere to provoke a
// start failure; nothing else changes them.
struct ShellPrograms {
    std::string bash = "/bin/bash";
    std::string sh = "/bin/sh";
};
ShellPrograms& shell_programs();

// The process for a script. Local: "папки чата нет: {folder}" when the folder is not a
// directory; otherwise bash (sh when bash is missing) with `-c` and the script unchanged, in the
// folder, with NO_COLOR=1 PAGER=cat GIT_PAGER=cat GIT_TERMINAL_PROMPT=0 KAVRA_AGENT=1 added (and
// LC_CTYPE=C.UTF-8 when none of LC_ALL, LC_CTYPE, LANG is set). Remote: the runner's command
// line for `remote_wrapper`, with no local folder or environment.
Result<process::ProcessSpec> shell_command(const ExecTarget& target, std::string_view script);

// The script run on a remote target: a wrapper that prints "__KAVRA_PG=<its process group>"
// first and then execs a login bash (or sh) on the inner script, which exports the agent's
// variables, changes to the folder (quoted by `sh_path`) and runs the script unchanged.
std::string remote_wrapper(std::string_view folder, std::string_view script);

// Each text single-quoted, joined with one space.
std::string shell_join(const std::vector<std::string>& words);

// What is needed to stop a remote command later: the runner, the target and the process group
// once the marker line reported it. Destroying the record while a group is known kills that
// group; code that sees the command end normally clears the group first. While a group is
// known, its stop command is also kept in the record of children, so that the next start stops
// it should this program be killed first. Move-only.
class RemoteProcessGroup {
public:
    RemoteProcessGroup(std::shared_ptr<workspace::RemoteRunner> runner, workspace::RemoteTarget target,
                       boost::asio::any_io_executor blocking);
    ~RemoteProcessGroup();
    RemoteProcessGroup(RemoteProcessGroup&& other) noexcept;
    RemoteProcessGroup& operator=(RemoteProcessGroup&&) = delete;
    RemoteProcessGroup(const RemoteProcessGroup&) = delete;
    RemoteProcessGroup& operator=(const RemoteProcessGroup&) = delete;

    // Records a reported group: only 2 or more counts (0 and 1 leave the group absent).
    void set_pgid(std::uint32_t pgid);
    // The command ended by itself: the group is dropped without a kill.
    void clear();
    std::optional<std::uint32_t> pgid() const { return pgid_; }

private:
    friend void kill_remote_process_group(RemoteProcessGroup& group);

    std::shared_ptr<workspace::RemoteRunner> runner_;
    workspace::RemoteTarget target_;
    boost::asio::any_io_executor blocking_;
    std::optional<std::uint32_t> pgid_;
    std::optional<process::ProcessSpec> stop_;           // the command line that stops the known group
    std::optional<std::uint64_t> stop_record_;  // that command kept for the next start
};

// A fresh record (no group yet) for a remote target; nothing for a local one.
std::optional<RemoteProcessGroup> clone_exec_target(const ExecTarget& target);

// The text that stops a remote group: TERM, a second's grace, then KILL.
std::string remote_kill_text(std::uint32_t pgid);

// Takes the group out of the record and, when there was one, starts `remote_kill_text` through
// the runner with all streams on the null device, left to finish even after this program has
// ended; its wait (bounded by `process::stop_command_limit`) runs on a detached thread of its own
// (on the blocking executor when no thread can be made). Never waits; failures are not
// reported.
void kill_remote_process_group(RemoteProcessGroup& group);

}  // namespace kavra::agent::shell
