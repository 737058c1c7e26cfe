/*
 * Turns a shell text for a remote target into the argv of a local ssh, docker or wsl.exe process.
 * remote_command does the work by target kind; the two ProcessSpec builders call it with terminal
 * and questions off and hand the result to as_spec. Nothing is started here.
 */
#include "workspace/remote/remote_command.hpp"

#include <algorithm>

#include "core/shell_quote.hpp"
#include "workspace/remote/ssh_control.hpp"

namespace kavra::workspace {

std::string_view remote_program_word(RemoteKind kind)
{
    switch (kind) {
    case RemoteKind::ssh:
        return "ssh";
    case RemoteKind::docker:
        return "docker";
    case RemoteKind::wsl:
        return "wsl.exe";
    }
    return "ssh";
}

CommandLine remote_command(const RemoteTools& tools, const RemoteTarget& target, std::string_view command, bool tty,
                           bool interactive)
{
    CommandLine line;
    auto& a = line.args;
    switch (target.kind) {
    case RemoteKind::docker:
        line.program = tools.docker;
        // `-i` keeps stdin open for input fed to the command. Options must precede the container
        // name, because docker takes what follows the name as the command.
        a = {"exec", "-i"};
        if (tty)
            a.push_back("-t");
        if (target.user) {
            a.push_back("-u");
            a.push_back(*target.user);
        }
        a.push_back(target.name);
        a.insert(a.end(), {"sh", "-c", std::string(command)});
        break;
    case RemoteKind::wsl:
        line.program = tools.wsl;
        a = {"-d", target.name};
        if (target.user) {
            a.push_back("-u");
            a.push_back(*target.user);
        }
        // `--exec` bypasses the distribution's default shell, so the text reaches sh as one
        // unparsed argument. `tty` and `interactive` change nothing for this kind.
        a.insert(a.end(), {"--exec", "sh", "-c", std::string(command)});
        break;
    case RemoteKind::ssh:
        line.program = tools.ssh;
        // With BatchMode ssh fails at once where it would otherwise wait for a password that
        // nobody can type.
        if (!interactive)
            a.insert(a.end(), {"-o", "BatchMode=yes"});
        // A timeout of 0 is raised to 1. Three unanswered probes 15 seconds apart end a dead
        // connection after about 45 seconds. accept-new records an unknown host key without asking
        // but refuses a changed one. Options given here win over the same ones in the
        // configuration file.
        a.insert(a.end(), {"-o", "ConnectTimeout=" + std::to_string(std::max<std::chrono::seconds::rep>(tools.connect_timeout.count(), 1)),
                           "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-o",
                           "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR"});
        // A control folder that went away (or changed hands) would make ssh fail on the socket it
        // cannot bind; the call then connects on its own.
        if (tools.control_dir && ssh_control_dir_usable(*tools.control_dir))
            a.insert(a.end(), {"-o", "ControlMaster=auto", "-o", "ControlPersist=120", "-o",
                               "ControlPath=" + *tools.control_dir + "/%C"});
        if (tools.config_file)
            a.insert(a.end(), {"-F", *tools.config_file});
        if (target.port)
            a.insert(a.end(), {"-p", std::to_string(*target.port)});
        if (target.user)
            a.insert(a.end(), {"-l", *target.user});
        // The doubled `t` forces a terminal even when ssh's own stdin is not one.
        a.push_back(tty ? "-tt" : "-T");
        a.push_back(target.name);
        // ssh sends the command as one string that the far login shell parses first, so the text
        // needs this extra layer of quoting to reach sh whole.
        a.push_back("sh -c " + sh_quote(command));
        break;
    }
    return line;
}

namespace {

process::ProcessSpec as_spec(CommandLine line)
{
    process::ProcessSpec spec;
    spec.program = std::move(line.program);
    spec.args = std::move(line.args);
    return spec;
}

}  // namespace

process::ProcessSpec remote_blocking_command(const RemoteTools& tools, const RemoteTarget& target,
                                             std::string_view command)
{
    return as_spec(remote_command(tools, target, command, false, false));
}

process::ProcessSpec remote_async_command(const RemoteTools& tools, const RemoteTarget& target,
                                          std::string_view command)
{
    return as_spec(remote_command(tools, target, command, false, false));
}

}  // namespace kavra::workspace
