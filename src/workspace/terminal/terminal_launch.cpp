/*
 * Decides what a new terminal runs, in which folder and with which environment, without starting
 * anything. A `cwd` that parses as a remote URI becomes a local client program carrying a shell
 * line for the far side; otherwise a local login shell is chosen. Both paths share one environment
 * and fill in the label and folder that are shown to the user.
 */
#include "workspace/terminal/terminal_launch.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "workspace/remote/shell_quote.hpp"
#include "core/own_environment.hpp"


namespace kavra::workspace {

namespace {

namespace fs = std::filesystem;

// Demands an absolute path, since a relative one would depend on the current folder. The empty
// test must come first because `front()` on an empty string is undefined.
bool is_executable_regular(const std::string& path)
{
    struct stat info {};
    return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
        && ::access(path.c_str(), X_OK) == 0;
}

// `pw_shell` points into `buffer`, so it is copied into the returned string before the buffer
// goes. A failed lookup, or a user without an entry (success with `found` null), gives an empty
// string, which the caller's check rejects.
std::string password_database_shell()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell)
        return found->pw_shell;
    return {};
}

// Keeps what follows the last slash of either kind: "/bin/zsh" gives "zsh", and a name without a
// slash stays whole.
std::string terminal_program_name(std::string_view path)
{
    const auto slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string remote_shell_label(const RemoteTarget& target)
{
    switch (target.kind) {
    case RemoteKind::ssh:
        return "ssh " + target.address();
    case RemoteKind::docker:
        return "docker " + target.address();
    case RemoteKind::wsl:
        return "wsl " + target.address();
    }
    // Reached only by a kind outside the listed cases.
    return target.address();
}

}  // namespace

std::string local_terminal_shell()
{
    if (const char* shell = std::getenv("SHELL"); shell && is_executable_regular(shell))
        return shell;
    if (std::string shell = password_database_shell(); is_executable_regular(shell))
        return shell;
    if (is_executable_regular("/bin/bash"))
        return "/bin/bash";
    return "/bin/sh";
}

std::vector<std::string> terminal_environment()
{
    static constexpr std::array<std::string_view, 3> set_here = {"TERM", "COLORTERM", "TERM_PROGRAM"};
    std::vector<std::string> env;
    bool has_lang = false;
    for (std::string& item : environment_for_children()) {
        // An item without "=" counts as a name in full, as `find` then gives npos. "LANG=" with an
        // empty value still counts as set, so no default is added for it.
        const std::string_view name = std::string_view(item).substr(0, item.find('='));
        has_lang = has_lang || name == "LANG";
        bool replaced = false;
        for (std::string_view ours : set_here)
            replaced = replaced || name == ours;
        // Inherited values of our three names are dropped before ours are added, so no name
        // appears twice with different values.
        if (!replaced)
            env.push_back(std::move(item));
    }
    env.emplace_back("TERM=xterm-256color");
    env.emplace_back("COLORTERM=truecolor");
    env.emplace_back("TERM_PROGRAM=Kavra");
    if (!has_lang)
        env.emplace_back("LANG=C.UTF-8");
    return env;
}

std::string remote_terminal_line(std::string_view remote_folder)
{
    std::string folder(remote_folder);
    // Drops the slash that the URI path puts before "~": "/~/src" becomes "~/src", while "/~bob"
    // stays as it is.
    if (folder == "/~" || folder.rfind("/~/", 0) == 0)
        folder.erase(0, 1);
    // The ";" ends the `cd` attempts, so a shell starts even if both fail. `exec` leaves no outer
    // shell behind, so leaving the login shell ends the remote command.
    return "cd " + sh_path(folder)
        + " 2>/dev/null || cd; if [ -n \"$SHELL\" ]; then exec \"$SHELL\" -l; elif command -v bash >/dev/null "
          "2>&1; then exec bash -l; else exec sh -l; fi";
}

TerminalLaunch plan_terminal(const std::optional<std::string>& cwd, const fs::path& home, const RemoteTools& tools)
{
    TerminalLaunch launch;
    // Set before the branch because the local client of a remote terminal needs it too: ssh passes
    // its own TERM to the far side when it asks for a terminal.
    launch.program.env = terminal_environment();
    if (cwd) {
        if (auto remote = parse_remote_uri(*cwd)) {
            const CommandLine line
                = remote_command(tools, remote->target, remote_terminal_line(remote->path), true, true);
            launch.program.program = line.program;
            launch.program.args = line.args;
            // The remote folder may not exist here, so the client starts in the local home and the
            // shell line does the `cd`.
            launch.program.cwd = home;
            launch.shell = remote_shell_label(remote->target);
            launch.cwd = remote->to_uri();
            return launch;
        }
    }
    fs::path folder = home;
    std::error_code error;
    // With an `error_code`, a path that cannot be examined gives false instead of throwing, and
    // the home folder is kept.
    if (cwd && !cwd->empty() && fs::is_directory(fs::path(*cwd), error))
        folder = *cwd;
    launch.program.program = local_terminal_shell();
    launch.program.args = {"-l"};
    launch.program.cwd = folder;
    launch.shell = terminal_program_name(launch.program.program);
    launch.cwd = folder.string();
    return launch;
}

}  // namespace kavra::workspace
