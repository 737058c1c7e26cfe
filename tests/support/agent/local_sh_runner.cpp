/*
 * Runs commands meant for a remote target on this machine, through a shell in one fixed folder. A
 * run records the command text, wraps it in a command line, awaits the process and reshapes its
 * result or error for the caller. The probe starts no process: it answers from stored values, or
 * with the failure a test has set. One mutex guards the recorded commands and that failure.
 */
#include "support/agent/local_sh_runner.hpp"

#include "core/text.hpp"
#include "workspace/remote/process_run.hpp"

namespace kavra::test {

LocalShRunner::LocalShRunner(std::filesystem::path folder, std::string home)
    : folder_(std::move(folder))
    , home_(std::move(home))
{
}

workspace::CommandLine LocalShRunner::remote_std_command(const workspace::RemoteTarget&, std::string_view command)
{
    return workspace::CommandLine{"setsid", {"--wait", "/bin/sh", "-c", std::string(command)}};
}

boost::asio::awaitable<Result<workspace::RemoteOutput>> LocalShRunner::run_remote(
    const workspace::RemoteTarget& target, std::string command, std::optional<std::string> input,
    std::optional<std::chrono::milliseconds> limit, std::optional<std::size_t> output_cap_bytes)
{
    {
        // The lock ends with this block, because a mutex held across the co_await below could be
        // unlocked on another thread. Recording comes first, so a command that then fails is
        // listed too.
        std::lock_guard held(mutex_);
        commands_.push_back(command);
    }
    auto line = remote_std_command(target, command);
    auto running = workspace::run_process(std::move(line), std::move(input), limit, folder_,
                                          output_cap_bytes.value_or(workspace::default_output_cap_bytes));
    auto finished = co_await std::move(running);
    if (!finished) {
        // The message gives the limit in whole seconds, rounded down: 2500 ms reads as 2.
        if (finished.error().code == ErrorCode::timed_out)
            co_return Error(ErrorCode::timed_out, "сервер " + target.address() + " не ответил за "
                                                      + std::to_string(limit ? limit->count() / 1000 : 0) + " с");
        if (process::is_output_over_cap(finished.error()))
            co_return Error(ErrorCode::failed, "ответ от " + target.address() + " больше 64 МБ — команда остановлена",
                            std::string(process::output_over_cap));
        co_return finished.error();
    }
    workspace::RemoteOutput output;
    output.stdout_bytes = std::move(finished->stdout_bytes);
    // Stdout is handed on as raw bytes; only stderr is made valid UTF-8. A non-zero status is not
    // turned into an error here.
    output.stderr_text = text::to_valid_utf8(finished->stderr_bytes);
    output.status = finished->status;
    co_return output;
}

boost::asio::awaitable<Result<workspace::RemoteFolderFacts>> LocalShRunner::probe_remote_folder(
    const workspace::RemotePath& path)
{
    std::lock_guard held(mutex_);
    if (probe_failure_)
        co_return Error(*probe_failure_);
    workspace::RemoteFolderFacts facts;
    facts.folder = path.path;
    facts.home = home_;
    facts.system = "Linux";
    co_return facts;
}

std::vector<std::string> LocalShRunner::commands() const
{
    std::lock_guard held(mutex_);
    return commands_;
}

void LocalShRunner::fail_probe(std::string text)
{
    std::lock_guard held(mutex_);
    probe_failure_ = std::move(text);
}

}  // namespace kavra::test
