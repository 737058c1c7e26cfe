#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "workspace/remote/process_run.hpp"
#include "workspace/remote/remote_command.hpp"
#include "workspace/remote/remote_target.hpp"

namespace kavra::workspace {

// What a finished remote command gave back. A non-zero status is not an error.
struct RemoteOutput {
    std::string stdout_bytes;  // exactly as received
    std::string stderr_text;   // UTF-8, invalid sequences replaced
    std::int32_t status = 0;
    bool cut = false;          // stdout is only the first bytes up to the call's cap
};

// The facts of a remote project folder as the probe finds them.
struct RemoteFolderFacts {
    std::string folder;  // normalised absolute POSIX path
    std::string home;    // the remote user's home folder
    std::string system;  // the system description
    bool has_git = false;
    bool has_rg = false;
};

// Runs shell texts on remote targets. Implementations: the real runner over ssh, docker and
// wsl.exe, and in tests a runner that runs the text locally with /bin/sh in its own
// session. Thread-safe; every operation can be cancelled (the local child is killed).
class RemoteRunner {
public:
    virtual ~RemoteRunner() = default;

    // Runs `command` with `sh -c` on the target, feeding `input` (none: the null device) and
    // giving up after `limit` (none: no limit). The output is capped at `output_cap_bytes`
    // (none: 64 MiB): past it the command is stopped and the call fails with an error that
    // `process::is_output_over_cap` tells apart, so a caller with its own limit words its own
    // text. Fails with a Russian text for start failures, time-outs and explained failures of
    // the connection tool itself.
    virtual boost::asio::awaitable<Result<RemoteOutput>> run_remote(
        const RemoteTarget& target, std::string command, std::optional<std::string> input,
        std::optional<std::chrono::milliseconds> limit, std::optional<std::size_t> output_cap_bytes = std::nullopt) = 0;

    // Checks a remote folder (within 25 seconds) and reports its facts; fails with
    // "{kind} {target}: нет папки {path}" or another Russian text.
    virtual boost::asio::awaitable<Result<RemoteFolderFacts>> probe_remote_folder(const RemotePath& path) = 0;

    // The local command line that runs `command` on the target without a terminal, for
    // callers that start and drive the process themselves (the shell tool, the stopper of
    // a remote process group).
    virtual CommandLine remote_std_command(const RemoteTarget& target, std::string_view command) = 0;

    // The same for a command that must also work once the program has ended (the stopper of a
    // remote process group, kept for the next start): it never rides a shared ssh connection,
    // which ends with the program.
    virtual CommandLine remote_stop_command(const RemoteTarget& target, std::string_view command)
    {
        return remote_std_command(target, command);
    }
};

}  // namespace kavra::workspace
