/*
 * Builds the processes that run the agent's commands, and stops remote ones. shell_command either
 * starts a local shell directly or hands remote_wrapper's text to the runner. The wrapper prints
 * its process group; set_pgid then prepares and records the matching stop command, which clear
 * discards and kill_remote_process_group starts. The owner of a RemoteProcessGroup must clear it
 * once the command has ended, or its destructor starts the kill.
 */
#include "agent/tools/shell/shell_command.hpp"

#include "core/child_process_record.hpp"
#include "core/shell_quote.hpp"
#include "workspace/remote/remote_runner.hpp"
#include "workspace/remote/shell_quote.hpp"

#include <boost/asio/post.hpp>

#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace kavra::agent::shell {
namespace {

// What every agent command gets, in this order.
const std::vector<std::pair<std::string, std::string>>& agent_variables()
{
    static const std::vector<std::pair<std::string, std::string>> variables = {
        {"NO_COLOR", "1"}, {"PAGER", "cat"}, {"GIT_PAGER", "cat"}, {"GIT_TERMINAL_PROMPT", "0"}, {"KAVRA_AGENT", "1"},
    };
    return variables;
}

bool has_variable(const char* name)
{
    const char* value = std::getenv(name);
    // A variable set to the empty string counts as absent.
    return value && *value;
}

Result<process::ProcessSpec> local_command(const LocalExec& local, std::string_view script)
{
    std::error_code ec;
    // With the error_code overload a failed check does not throw; it ends in the same error as a
    // missing folder.
    if (!std::filesystem::is_directory(local.folder, ec))
        return Error{ErrorCode::not_found, "папки чата нет: " + local.folder.string()};
    const ShellPrograms& programs = shell_programs();
    process::ProcessSpec spec;
    // bash where there is one; a system without it still has a POSIX sh.
    spec.program = ::access(programs.bash.c_str(), X_OK) == 0 ? programs.bash : programs.sh;
    // The two extra flags are bash's own and keep its profile and rc files from being read; sh
    // gets plain -c.
    if (spec.program == programs.bash)
        spec.args = {"--noprofile", "--norc", "-c", std::string(script)};
    else
        spec.args = {"-c", std::string(script)};
    spec.cwd = local.folder;
    spec.env = agent_variables();
    // Output must come out as UTF-8: a program that finds no locale at all would fall back to
    // ASCII and mangle non-ASCII names.
    if (!has_variable("LC_ALL") && !has_variable("LC_CTYPE") && !has_variable("LANG"))
        spec.env.emplace_back("LC_CTYPE", "C.UTF-8");
    return spec;
}

}  // namespace

ShellPrograms& shell_programs()
{
    static ShellPrograms programs;
    return programs;
}

std::string remote_wrapper(std::string_view folder, std::string_view script)
{
    // The streams are redirected before anything else, so a failing cd also reports on stdout. The
    // script starts on a line of its own and does not run when the cd fails.
    std::string inner = "exec 2>&1 </dev/null; export NO_COLOR=1 PAGER=cat GIT_PAGER=cat GIT_TERMINAL_PROMPT=0 "
                        "KAVRA_AGENT=1 TERM=dumb; cd ";
    inner += workspace::sh_path(folder);
    inner += " || exit 1\n";
    inner += script;
    const std::string quoted = sh_quote(inner);

    // The group comes from ps or, when that prints nothing, from the fifth field of /proc/$$/stat.
    // exec replaces the shell without changing its process group, so the number printed beforehand
    // also holds for the script. The final exec sh is reached only where bash was not found.
    std::string wrapper = "exec 2>&1; pg=$(ps -o pgid= -p $$ 2>/dev/null | tr -d ' '); [ -n \"$pg\" ] || "
                          "pg=$(cut -d' ' -f5 /proc/$$/stat 2>/dev/null); printf '__KAVRA_PG=%s\\n' \"$pg\"; "
                          "if command -v bash >/dev/null 2>&1; then exec bash -lc ";
    wrapper += quoted;
    wrapper += "; fi; exec sh -lc ";
    wrapper += quoted;
    return wrapper;
}

Result<process::ProcessSpec> shell_command(const ExecTarget& target, std::string_view script)
{
    if (const auto* local = std::get_if<LocalExec>(&target.where))
        return local_command(*local, script);
    const auto& remote = std::get<RemoteExec>(target.where);
    if (!remote.runner)
        return Error{ErrorCode::unavailable, "удалённые команды недоступны"};
    const workspace::CommandLine line =
        remote.runner->remote_std_command(remote.path.target, remote_wrapper(remote.path.path, script));
    process::ProcessSpec spec;
    spec.program = line.program;
    spec.args = line.args;
    return spec;
}

std::string shell_join(const std::vector<std::string>& words)
{
    std::string out;
    for (const auto& word : words) {
        if (!out.empty())
            out += ' ';
        out += sh_quote(word);
    }
    return out;
}

RemoteProcessGroup::RemoteProcessGroup(std::shared_ptr<workspace::RemoteRunner> runner,
                                       workspace::RemoteTarget target, boost::asio::any_io_executor blocking)
    : runner_(std::move(runner))
    , target_(std::move(target))
    , blocking_(std::move(blocking))
{
}

// A moved-from std::optional still holds a value, so std::exchange empties the source's fields.
// Otherwise the source's destructor would start the stop command of a group that now belongs to
// the new object.
RemoteProcessGroup::RemoteProcessGroup(RemoteProcessGroup&& other) noexcept
    : runner_(std::move(other.runner_))
    , target_(std::move(other.target_))
    , blocking_(std::move(other.blocking_))
    , pgid_(std::exchange(other.pgid_, std::nullopt))
    , stop_(std::exchange(other.stop_, std::nullopt))
    , stop_record_(std::exchange(other.stop_record_, std::nullopt))
{
}

RemoteProcessGroup::~RemoteProcessGroup()
{
    kill_remote_process_group(*this);
}

void RemoteProcessGroup::set_pgid(std::uint32_t pgid)
{
    // In the kill text, -1 would address every process the user may signal, and -0 the sender's
    // own group.
    if (pgid < 2)
        return;
    // A group reported earlier is dropped without a kill, and its stored stop command is forgotten
    // before the new one takes its place.
    clear();
    pgid_ = pgid;
    // Without a runner the number is still kept, but there is no stop command, so a later kill
    // only clears the record.
    if (!runner_)
        return;
    const workspace::CommandLine line = runner_->remote_stop_command(target_, remote_kill_text(pgid));
    stop_.emplace();
    stop_->program = line.program;
    stop_->args = line.args;
    stop_record_ = process::record_stop_command(*stop_);
}

void RemoteProcessGroup::clear()
{
    pgid_.reset();
    stop_.reset();
    // The field is emptied as the id is taken, so a second clear forgets nothing twice.
    if (stop_record_)
        process::forget_stop_command(*std::exchange(stop_record_, std::nullopt));
}

std::optional<RemoteProcessGroup> clone_exec_target(const ExecTarget& target)
{
    const auto* remote = std::get_if<RemoteExec>(&target.where);
    if (!remote)
        return std::nullopt;
    return std::optional<RemoteProcessGroup>(std::in_place, remote->runner, remote->path.target, remote->blocking);
}

std::string remote_kill_text(std::uint32_t pgid)
{
    const std::string id = std::to_string(pgid);
    // The minus before the number addresses the whole group: for 4321 the text begins "kill -TERM
    // -4321". The closing true makes the exit status zero even when the group is already gone.
    return "kill -TERM -" + id + " 2>/dev/null; sleep 1; kill -KILL -" + id + " 2>/dev/null; true";
}

void kill_remote_process_group(RemoteProcessGroup& group)
{
    // Taken out first, because clear() resets stop_. It also makes a repeated call harmless: after
    // an explicit kill the destructor finds no command and returns.
    std::optional<process::ProcessSpec> stop = std::exchange(group.stop_, std::nullopt);
    group.clear();
    if (!stop)
        return;
    const process::ProcessSpec& spec = *stop;
    // Started here, not on the waiting thread: at the program's exit that thread may never run,
    // while the started child finishes on its own.
    auto wait = process::start_stop_command(spec, process::stop_command_limit);
    if (!wait)
        return;
    try {
        // The thread gets a copy of the wait, so the original is still there for the fallback if
        // creating the thread throws.
        std::thread(*wait).detach();
        return;
    } catch (const std::system_error&) {
        // No thread to be had: the blocking pool waits instead, or, without one, the caller.
    }
    if (group.blocking_)
        boost::asio::post(group.blocking_, std::move(*wait));
    else
        (*wait)();
}

}  // namespace kavra::agent::shell
