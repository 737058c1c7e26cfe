#include "agent/tools/shell/child_process.hpp"

#include "shell_test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

namespace kavra::agent::shell {
namespace {

using test::is_dead;
using test::killed;
using test::pids_in;

// Reads the child's stdout until `lines` lines have come (or the pipe ends).
std::string read_lines(int fd, std::size_t lines)
{
    std::string text;
    char buffer[256];
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

ProcessSpec bash(std::string script)
{
    return ProcessSpec{"/bin/bash", {"--noprofile", "--norc", "-c", std::move(script)}, std::nullopt, {}};
}

TEST(ChildProcess, KillsTheTreeIncludingProcessesThatLeftTheGroup)
{
    auto child = ChildProcess::start(
        bash("sleep 1000 & echo $!; setsid sleep 1000 & echo $!; (sleep 1000 & echo $!; wait) & wait"));
    ASSERT_TRUE(child) << child.error().message;
    const int out = (*child)->release_stdout();
    const auto pids = pids_in(read_lines(out, 3));
    ASSERT_EQ(pids.size(), 3u);
    for (pid_t pid : pids)
        ASSERT_FALSE(is_dead(pid));

    auto slot = (*child)->slot();
    kill_process_tree(*slot);
    EXPECT_TRUE(slot->empty());
    kill_process_tree(*slot);  // a second call finds the slot empty
    EXPECT_EQ((*child)->reap(), 128 + SIGKILL);
    ::close(out);
    for (pid_t pid : pids) {
        // The kill is sent before we look; death itself is the kernel's, so give it its moment.
        EXPECT_TRUE(killed(pid)) << pid;
    }
    EXPECT_TRUE(test::own_zombies().empty());
}

TEST(ChildProcess, StartsInItsOwnSessionWithDefaultSignalsAndNoInput)
{
    // The program ignores SIGPIPE; the child must not inherit that.
    ::signal(SIGPIPE, SIG_IGN);
    auto child = ChildProcess::start(bash(
        "read -r line; echo \"read:$?\"; grep -E '^(SigIgn|SigBlk)' /proc/self/status; "
        "echo \"sid:$(cut -d' ' -f6 /proc/$$/stat) pid:$$\"; echo \"extra:$KAVRA_TEST_VALUE\""));
    ASSERT_TRUE(child);
    const std::string text = read_lines((*child)->release_stdout(), 5);
    EXPECT_NE(text.find("read:1"), std::string::npos) << text;
    const auto ignored_at = text.find("SigIgn:\t");
    ASSERT_NE(ignored_at, std::string::npos) << text;
    const unsigned long long ignored = std::stoull(text.substr(ignored_at + 8, 16), nullptr, 16);
    EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1u, 0u) << text;
    EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
    const pid_t pid = (*child)->pid();
    EXPECT_NE(text.find("sid:" + std::to_string(pid) + " pid:" + std::to_string(pid)), std::string::npos) << text;
    EXPECT_EQ((*child)->reap(), 0);
}

TEST(ChildProcess, AddsEnvironmentAndWorkingFolder)
{
    ::setenv("KAVRA_TEST_REPLACED", "old", 1);
    ProcessSpec spec = bash("echo \"$KAVRA_TEST_REPLACED $KAVRA_TEST_ADDED $(pwd)\"");
    spec.env = {{"KAVRA_TEST_REPLACED", "new"}, {"KAVRA_TEST_ADDED", "yes"}};
    spec.cwd = "/tmp";
    auto child = ChildProcess::start(spec);
    ASSERT_TRUE(child);
    EXPECT_EQ(read_lines((*child)->release_stdout(), 1), "new yes /tmp\n");
    EXPECT_EQ((*child)->reap(), 0);
    ::unsetenv("KAVRA_TEST_REPLACED");
}

TEST(ChildProcess, ReportsAMissingProgram)
{
    const auto before = test::open_descriptor_count();
    auto child = ChildProcess::start(ProcessSpec{"/nonexistent/shell", {}, std::nullopt, {}});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message, "No such file or directory");
    EXPECT_EQ(test::open_descriptor_count(), before);
}

TEST(ChildProcess, DestroyingARunningChildKillsAndReapsIt)
{
    pid_t pid = 0;
    std::vector<pid_t> inner;
    {
        auto child = ChildProcess::start(bash("sleep 1000 & echo $!; wait"));
        ASSERT_TRUE(child);
        pid = (*child)->pid();
        int out = (*child)->release_stdout();
        inner = pids_in(read_lines(out, 1));
        ::close(out);
    }
    EXPECT_TRUE(is_dead(pid));
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_TRUE(killed(inner[0]));
    EXPECT_TRUE(test::own_zombies().empty());
}

}  // namespace
}  // namespace kavra::agent::shell
