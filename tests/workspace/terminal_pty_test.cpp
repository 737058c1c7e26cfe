/*
 * Checks the layer below the terminal commands: starting a program in a pseudo-terminal, the
 * errors when it cannot start, and the command planned for a remote folder. The Pty tests begin
 * with a working /bin/sh program and, for the failures, spoil one field of it at a time. The
 * launch test only builds command lines and starts nothing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/pty.hpp"
#include "support/temp_dir.hpp"
#include "workspace/terminal/terminal_launch.hpp"
#include "workspace/terminals.hpp"

namespace kavra::test {

namespace {

// The working folder is / because it exists everywhere, and PATH is given so that scripts find
// commands such as touch.
platform::PtyProgram pty_shell(const std::string& script)
{
    platform::PtyProgram program;
    program.program = "/bin/sh";
    program.args = {"-c", script};
    program.cwd = "/";
    program.env = {"PATH=/usr/bin:/bin"};
    return program;
}

TEST(Pty, ShellLeadsASessionWithTheTerminalAsItsOwn)
{
    // read waits for a line that is not sent, so the shell stays alive while /proc is inspected.
    auto session = platform::start_in_pty(pty_shell("read line"), {0, 0});
    ASSERT_TRUE(session) << session.error().message;
    const pid_t pid = session->child->pid();

    // /proc/<pid>/stat after the command name: state, ppid, pgrp, session, tty_nr.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    char state = 0;
    long parent = 0;
    long group = 0;
    long sid = 0;
    long tty = 0;
    // Parsing starts after the last closing parenthesis, because the command name in front of it
    // may itself contain spaces or parentheses. The result 5 means that all five fields were read.
    ASSERT_EQ(std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %ld %ld %ld %ld", &state, &parent, &group, &sid, &tty),
              5);
    // A session leader has its own pid as session id and group id, which lets the terminal code
    // address everything in it through the shell's pid.
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(group, pid);
    EXPECT_NE(tty, 0) << "no controlling terminal";

    // The master is born close-on-exec and does not block.
    const int fd = session->master->fd();
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(session->child->exit_code(), std::nullopt);

    session->child->signal(SIGKILL);
    ASSERT_TRUE(session->child->wait_for_end(std::chrono::milliseconds(10000)));
    // The same rule as for the exit message: 128 + 9 gives 137.
    EXPECT_EQ(session->child->exit_code(), 128 + SIGKILL);
}

TEST(Pty, FailuresSayWhatFailed)
{
    workspace::Terminals terminals;
    workspace::TerminalLaunch launch;
    launch.program = pty_shell("true");
    launch.program.program = "/no/such/shell";
    const auto missing = terminals.open(launch, {80, 24}, [](const std::string&) { return true; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "не удалось запустить /no/such/shell: No such file or directory");

    launch.program = pty_shell("true");
    launch.program.cwd = "/no/such/folder";
    const auto no_folder = terminals.open(launch, {80, 24}, [](const std::string&) { return true; });
    ASSERT_FALSE(no_folder);
    // The message names the program although it is the folder that does not exist; the system's
    // error text is the same for both.
    EXPECT_EQ(no_folder.error().message, "не удалось запустить /bin/sh: No such file or directory");
    EXPECT_TRUE(terminals.list().empty());
}

// Each text would reach the system cut at its NUL; the row's marker shows whether the shell ran.
TEST(Pty, ATextWithANulStartsNothing)
{
    using namespace std::string_literals;
    TempDir dir;
    // If a text were cut at its NUL, each row would still be a valid start and would create this
    // one file, so a single check after the loop covers them all.
    const std::string marker = (dir / "marker").string();
    struct Row {
        const char* name;
        platform::PtyProgram program;
        std::string error;
    };
    // The s suffix keeps the NUL and what follows it in the string; a plain literal would end
    // there.
    platform::PtyProgram program_name = pty_shell("touch " + marker);
    program_name.program = "/bin/sh\0x"s;
    platform::PtyProgram argument = pty_shell("touch " + marker + "\0x"s);
    platform::PtyProgram folder = pty_shell("touch marker");
    // Cut at the NUL this is the existing folder itself, where the relative touch marker would
    // create the file.
    folder.cwd = dir.path().string() + "\0/sub"s;
    platform::PtyProgram environment = pty_shell("touch \"$M\"");
    environment.env.push_back("M=" + marker + "\0x"s);
    const Row rows[] = {
        {"program", program_name, "программа не запущена: нулевой символ в имени программы"},
        {"argument", argument, "программа не запущена: нулевой символ в аргументе"},
        {"folder", folder, "программа не запущена: нулевой символ в рабочей папке"},
        {"environment", environment, "программа не запущена: нулевой символ в окружении"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto session = platform::start_in_pty(row.program, {80, 24});
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().message, row.error);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(TerminalLaunch, RemoteLineEntersTheFolderOrTheFarHome)
{
    struct Row {
        const char* uri;
        const char* cd;
    };
    // If the folder cannot be entered, the plain cd goes to the home folder. The ~ becomes "$HOME"
    // outside the single quotes, which would stop the shell from expanding it.
    const Row rows[] = {
        {"ssh://deploy@build:2222/srv/app", "cd '/srv/app' 2>/dev/null || cd;"},
        {"docker://web/~", "cd \"$HOME\" 2>/dev/null || cd;"},
        {"wsl://Ubuntu/~/work", "cd \"$HOME\"/'work' 2>/dev/null || cd;"},
    };
    workspace::RemoteTools tools;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uri);
        const auto launch = workspace::plan_terminal(std::string(row.uri), "/home/someone", tools);
        // The local client starts in the local home, since the remote folder need not exist here;
        // the URI is kept as the folder shown.
        EXPECT_EQ(launch.program.cwd, "/home/someone");
        EXPECT_EQ(launch.cwd, row.uri);
        const auto remote = workspace::parse_remote_uri(row.uri);
        ASSERT_TRUE(remote);
        const std::string line = workspace::remote_terminal_line(remote->path);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check.
        EXPECT_EQ(line.rfind(row.cd, 0), 0u) << line;
        if (remote->target.kind != workspace::RemoteKind::ssh) {
            EXPECT_EQ(launch.program.args.back(), line);
        }
    }
    const auto ssh = workspace::plan_terminal(std::string(rows[0].uri), "/home/someone", tools);
    EXPECT_EQ(ssh.shell, "ssh deploy@build:2222");
    const std::vector<std::string> expected_ssh_start = {"-o", "ConnectTimeout=10"};
    // ConnectTimeout=10 limits the connection attempt to ten seconds.
    EXPECT_EQ(std::vector<std::string>(ssh.program.args.begin(), ssh.program.args.begin() + 2), expected_ssh_start)
        << "an interactive ssh may ask for a password: no BatchMode";
    // -tt makes ssh allocate a terminal on the far side even though a command is given.
    EXPECT_NE(std::find(ssh.program.args.begin(), ssh.program.args.end(), "-tt"), ssh.program.args.end());
}

}  // namespace

}  // namespace kavra::test
