#include "workspace/git/git_run.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <utility>

#include "core/blocking_capture.hpp"
#include "core/child_process.hpp"
#include "core/text.hpp"
#include "workspace/remote/process_run.hpp"
#include "workspace/remote/remote_run.hpp"
#include "core/shell_quote.hpp"

namespace kavra::workspace {

namespace {

// Of git's stderr only this much is kept: an error text, never data.
constexpr std::size_t git_stderr_keep_bytes = std::size_t{64} * 1024;
// How much of a failed run's standard output its error text quotes, in characters.
constexpr std::size_t failure_stdout_chars = 2000;

std::string git_output_over_cap_text()
{
    return "вывод git больше " + std::to_string(default_output_cap_bytes / (std::size_t{1024} * 1024))
        + " МБ — команда остановлена";
}

// git reads its folder, each argument and each variable only up to a NUL byte: a branch name
// "a\0b" would create branch "a", a message "first\0second" commit "first". Refused before
// git starts, locally and on a remote project alike.
std::optional<Error> nul_in_git_run(std::string_view folder, const std::vector<std::string>& args, const GitEnv& env)
{
    const auto refused = [](std::string_view where) {
        return Error(ErrorCode::invalid_argument, "git не запущен: нулевой символ в " + std::string(where));
    };
    if (text::holds_nul(folder))
        return refused("пути к папке");
    for (const auto& arg : args)
        if (text::holds_nul(arg))
            return refused("аргументе");
    for (const auto& [name, value] : env)
        if (text::holds_nul(name) || text::holds_nul(value))
            return refused("окружении");
    return std::nullopt;
}

GitEnv git_environment()
{
    return {{"GIT_PAGER", "cat"}, {"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}};
}

Result<std::string> run_git_with(const std::string& repo, const std::vector<std::string>& args, GitEnv env,
                                 const GitRunLimits& limits)
{
    if (auto remote = git_remote_root(repo))
        return run_git_remote(*remote, args, {}, limits, env);
    GitEnv all = git_environment();
    all.insert(all.end(), std::make_move_iterator(env.begin()), std::make_move_iterator(env.end()));
    auto ran = run_git_process(repo, args, all, limits);
    if (!ran) {
        if (ran.error().detail != "start")
            return std::move(ran).error();
        if (ran.error().code == ErrorCode::not_found)
            return Error(ErrorCode::not_found, "git не установлен");
        return Error("git: " + ran.error().message);
    }
    if (ran->status == 0)
        return git_text_of(std::move(ran->stdout_bytes));
    return Error(git_failure_text(git_text_of(std::move(ran->stderr_bytes)), git_text_of(std::move(ran->stdout_bytes)),
                                  args, ran->status));
}

}  // namespace

// Output as text: kept as it is when it is valid UTF-8 (the common case, and a 64 MiB one is not
// copied), else with every invalid byte replaced.
std::string git_text_of(std::string bytes)
{
    if (text::is_valid_utf8(bytes))
        return bytes;
    return text::to_valid_utf8(bytes);
}

void GitStop::stop()
{
    std::shared_ptr<process::PidSlot> running;
    {
        std::lock_guard held(mutex_);
        stopped_ = true;
        running = running_.lock();
    }
    // A run already reaped has an empty slot: nothing is signalled then.
    if (running)
        process::kill_process_tree(*running);
}

bool GitStop::stopped() const
{
    std::lock_guard held(mutex_);
    return stopped_;
}

bool GitStop::watch(const std::shared_ptr<process::PidSlot>& slot)
{
    std::lock_guard held(mutex_);
    if (stopped_)
        return false;
    running_ = slot;
    return true;
}

std::string git_timeout_text(const std::vector<std::string>& args, std::chrono::milliseconds limit)
{
    const auto seconds = (limit.count() + 999) / 1000;
    return "git " + git_sub_command(args) + " не закончился за " + std::to_string(seconds) + " с — остановлен";
}

Result<GitLocalOutput> run_git_process(const std::string& folder, const std::vector<std::string>& args,
                                       const GitEnv& env, const GitRunLimits& limits)
{
    const auto stopped = [&args] { return Error(ErrorCode::cancelled, "git " + git_sub_command(args) + " отменён"); };
    if (auto refused = nul_in_git_run(folder, args, env))
        return std::move(*refused);
    if (limits.stop && limits.stop->stopped())
        return stopped();
    process::ProcessSpec spec;
    spec.program = "git";
    spec.args = args;
    spec.cwd = std::filesystem::path(folder);
    spec.env = env;
    auto started = process::ChildProcess::start(spec);
    if (!started)
        return std::move(started).error();
    // Destroyed on every way out: a git still running then is killed and reaped elsewhere.
    const std::unique_ptr<process::ChildProcess> child = std::move(*started);
    if (limits.stop && !limits.stop->watch(child->slot()))
        return stopped();
    const std::optional<std::size_t>& keep_first_bytes = limits.keep_first_bytes;
    process::CapturedOutput captured;
    process::BlockingCapture how;
    if (limits.local_limit)
        how.deadline = std::chrono::steady_clock::now() + *limits.local_limit;
    // Without a keep-first bound, one byte past the cap tells that it was passed.
    how.stdout_keep = keep_first_bytes ? *keep_first_bytes : default_output_cap_bytes + 1;
    how.stderr_keep = git_stderr_keep_bytes;
    if (!keep_first_bytes)
        how.after_stdout = [](process::BlockingCapture&, std::string& bytes) {
            return bytes.size() > default_output_cap_bytes ? process::CaptureStep::stop : process::CaptureStep::go_on;
        };
    auto ended = process::capture_blocking(*child, captured, how);
    // A stopped run ended because its tree was killed: its output and status mean nothing.
    if (limits.stop && limits.stop->stopped())
        return stopped();
    if (!ended)
        return std::move(ended).error();
    // The tree is killed with the child on the way out.
    if (*ended == process::CaptureEnd::timed_out)
        return Error(ErrorCode::timed_out, git_timeout_text(args, *limits.local_limit));
    if (*ended == process::CaptureEnd::stopped)
        return Error(git_output_over_cap_text());
    captured.status = child->reap();
    return captured;
}

std::vector<std::string> read_only_git_args(std::vector<std::string> args)
{
    // An empty credential.helper clears the list of helpers; core.hooksPath=/dev/null leaves
    // no hook to find. git hands these settings on to the runs it starts inside submodules.
    std::vector<std::string> all = {"-c", "core.fsmonitor=false",    "-c", "core.hooksPath=/dev/null",
                                    "-c", "core.pager=cat",          "-c", "credential.helper=",
                                    "-c", "log.showSignature=false", "-c", "diff.submodule=short"};
    all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return all;
}

GitEnv read_only_git_env()
{
    // GIT_NO_LAZY_FETCH keeps git from starting the fetch at all, but only the git releases
    // of May 2024 and later know it (2.39.4 among them; a remote target may have an older
    // one). GIT_ALLOW_PROTOCOL, known since 2.3, holds for every git: set, even empty, it is
    // the list of the only transports allowed and overrides every protocol.* setting, and it
    // reaches the fetch that git starts. "-c protocol.allow=never" would not do: a
    // repository's own protocol.<name>.allow wins over it.
    return {{"GIT_NO_LAZY_FETCH", "1"}, {"GIT_ALLOW_PROTOCOL", ""}};
}

Result<std::string> run_git_read(const std::string& repo, std::vector<std::string> args, const GitRunLimits& limits)
{
    return run_git_with(repo, read_only_git_args(std::move(args)), read_only_git_env(), limits);
}

std::string git_failure_text(std::string_view stderr_text, std::string_view stdout_text,
                             const std::vector<std::string>& args, int status)
{
    const std::string_view trimmed = text::trim(stderr_text);
    if (!trimmed.empty())
        return std::string(trimmed);
    // The reason closes what git printed (after a status listing, say): a long text keeps its end.
    const std::string_view said = text::trim(stdout_text);
    if (!said.empty()) {
        const std::size_t chars = text::char_count(said);
        if (chars <= failure_stdout_chars)
            return std::string(said);
        return "…" + std::string(said.substr(text::byte_offset_of_char(said, chars - failure_stdout_chars)));
    }
    return "git " + git_sub_command(args) + " завершился с кодом " + std::to_string(status);
}

std::string git_sub_command(const std::vector<std::string>& args)
{
    std::size_t at = 0;
    while (at + 1 < args.size() && args[at] == "-c")
        at += 2;
    return at < args.size() ? args[at] : std::string();
}

std::optional<RemotePath> git_remote_root(const std::string& repo)
{
    return parse_remote_root(std::filesystem::path(repo));
}

Result<std::string> run_git(const std::string& repo, const std::vector<std::string>& args, const GitRunLimits& limits)
{
    return run_git_with(repo, args, {}, limits);
}

Result<std::string> run_git_remote(const RemotePath& path, const std::vector<std::string>& args,
                                   const std::vector<int>& accepted, const GitRunLimits& limits, const GitEnv& env)
{
    if (auto refused = nul_in_git_run(path.path, args, env))
        return std::move(*refused);
    std::string line = "cd " + sh_quote(path.path) + " && GIT_PAGER=cat GIT_TERMINAL_PROMPT=0 LC_ALL=C";
    for (const auto& [name, value] : env)
        line += ' ' + name + '=' + sh_quote(value);
    line += " git";
    for (const auto& arg : args) {
        line += ' ';
        line += sh_quote(arg);
    }
    auto ran = limits.keep_first_bytes
        ? run_remote_blocking(path.target, line, limits.remote_limit, *limits.keep_first_bytes, OverCap::keep_first)
        : run_remote_blocking(path.target, line, limits.remote_limit);
    if (!ran)
        return std::move(ran).error();
    const int status = ran->status;
    if (status == 0 || std::find(accepted.begin(), accepted.end(), status) != accepted.end())
        return git_text_of(std::move(ran->stdout_bytes));
    return Error(git_failure_text(ran->stderr_text, git_text_of(std::move(ran->stdout_bytes)), args, status));
}

std::string cut_git_text(std::string text)
{
    if (text.size() <= git_text_limit_bytes)
        return text;
    std::size_t end = git_text_limit_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    text += "\n… дифф обрезан";
    return text;
}

}  // namespace kavra::workspace
