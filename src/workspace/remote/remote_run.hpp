#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/timing.hpp"
#include "workspace/remote/process_run.hpp"
#include "workspace/remote/remote_command.hpp"
#include "workspace/remote/remote_runner.hpp"
#include "workspace/remote/remote_target.hpp"

// Running one shell text on a remote target through ssh, docker or wsl.exe, and turning what
// the connection tool reports into a result or a Russian message the user can act on. A
// non-zero exit of the remote command is a result; only a failure of the tool itself is an
// error.
namespace kavra::workspace {

// Of a command's stderr only this much is kept; stdout has the per-call cap.
inline constexpr std::size_t remote_stderr_keep_bytes = std::size_t{64} * 1024;

// The line printed before every remote command: whatever a login prints (an `echo` in
// ~/.bashrc, a ForceCommand banner) comes before it and is dropped with it.
inline constexpr std::string_view remote_start_marker = "__KAVRA_OUT__";

// The shell text that is sent: the marker line, then `command`.
std::string with_start_marker(std::string_view command);

// stdout with everything up to and including the first "__KAVRA_OUT__\n" within its first
// 64 KiB removed; unchanged when there is no such line there.
std::string drop_start_text(std::string stdout_bytes);
// How many leading bytes of stdout that removes: none yet while the marker may still come (fewer
// than 64 KiB and no marker line), 0 when it will not.
std::optional<std::size_t> start_text_length(std::string_view stdout_bytes);

// Process output that may be UTF-16LE (wsl.exe's own messages): UTF-16LE when the length is even
// and it begins with FF FE or at least 60 % of the high bytes are below 5 (leading U+FEFF
// removed, unpaired surrogates replaced); otherwise UTF-8 with invalid sequences replaced.
std::string decode_process_output(std::string_view bytes);

// For wsl with wsl.exe's own failure status: stderr becomes the decoded stdout, a line break and
// the decoded stderr, trimmed. Nothing changes otherwise.
void remote_failure_text(RemoteKind kind, RemoteOutput& output);

// The texts of a tool that did not start (the system's text inside), of a time-out and of an
// answer past the cap.
std::string remote_start_failure_text(RemoteKind kind, std::string_view system_text);
std::string remote_timeout_text(const RemoteTarget& target, std::chrono::milliseconds limit);
std::string remote_over_cap_text(const RemoteTarget& target, std::size_t cap_bytes);
// The error of an answer past the cap: that text, with `process::output_over_cap` as its detail.
Error remote_over_cap_error(const RemoteTarget& target, std::size_t cap_bytes);

// Runs `command` with `sh -c` on the target through `tools`, feeding `input` (none: /dev/null)
// and giving up after `limit`. Cancelling the awaiting task kills the local child.
boost::asio::awaitable<Result<RemoteOutput>> run_remote(RemoteTools tools, RemoteTarget target, std::string command,
                                                        std::optional<std::string> input,
                                                        std::optional<std::chrono::milliseconds> limit,
                                                        std::size_t output_cap_bytes = default_output_cap_bytes);

// What a blocking call does when stdout passes its cap: fail with "ответ от … больше … МБ —
// команда остановлена"; stop the child and give the first bytes marked cut (a viewer); or read
// to the end keeping only the first bytes, marked cut (texts whose end does not matter).
enum class OverCap { fail, stop, keep_first };

// The same on a thread that may block (the blocking pool), with the stored tools (see
// `store_remote_tools`): "подключение к серверам не готово" before they are stored. Waits on
// both pipes and the child's pidfd at once; `limit` (none: wait for the tool) gives the kind's
// time-out text and kills the child.
Result<RemoteOutput> run_remote_blocking(const RemoteTarget& target, std::string_view command,
                                         std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                         std::size_t output_cap_bytes = default_output_cap_bytes,
                                         OverCap over_cap = OverCap::fail);

// The same with the given tools instead of the stored ones.
Result<RemoteOutput> run_remote_blocking_with(const RemoteTools& tools, const RemoteTarget& target,
                                              std::string_view command,
                                              std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                              std::size_t output_cap_bytes = default_output_cap_bytes,
                                              OverCap over_cap = OverCap::fail);

// The program's runner: `run_remote` over the located tools; the folder probe gives up after
// `probe_limit`.
class ToolsRemoteRunner final : public RemoteRunner {
public:
    explicit ToolsRemoteRunner(RemoteTools tools,
                               std::chrono::milliseconds probe_limit = Timing::defaults().remote_probe_limit)
        : tools_(std::move(tools))
        , probe_limit_(probe_limit)
    {
    }

    boost::asio::awaitable<Result<RemoteOutput>> run_remote(const RemoteTarget& target, std::string command,
                                                            std::optional<std::string> input,
                                                            std::optional<std::chrono::milliseconds> limit,
                                                            std::optional<std::size_t> output_cap_bytes) override;
    boost::asio::awaitable<Result<RemoteFolderFacts>> probe_remote_folder(const RemotePath& path) override;
    CommandLine remote_std_command(const RemoteTarget& target, std::string_view command) override;
    CommandLine remote_stop_command(const RemoteTarget& target, std::string_view command) override;

    const RemoteTools& tools() const { return tools_; }

private:
    RemoteTools tools_;
    std::chrono::milliseconds probe_limit_;
};

}  // namespace kavra::workspace
