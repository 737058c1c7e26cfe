// What a program killed outright (kill -9) leaves running: the next start ends it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process_record.hpp"
#include "core/process_table.hpp"
#include "support/invoke_program.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kavra::test {
namespace {

namespace fs = std::filesystem;

// A process as it was seen: gone once no live process has its pid and start time.
struct Seen {
    pid_t pid = 0;
    std::uint64_t start = 0;
    std::string name;
};

bool still_runs(const Seen& seen)
{
    for (const process::ProcessEntry& proc : process::running_processes())
        if (proc.pid == seen.pid)
            return process::process_start_time(seen.pid) == seen.start;
    return false;
}

// The processes in the sessions of the children of `parent`, once every name in `wanted` leads
// one (bounded wait).
std::vector<Seen> sessions_of_children(pid_t parent, const std::vector<std::string>& wanted)
{
    for (int round = 0; round < 600; ++round) {
        const auto all = process::running_processes();
        std::vector<Seen> seen;
        std::size_t leaders = 0;
        for (const process::ProcessEntry& child : all) {
            if (child.parent != parent)
                continue;
            for (const std::string& name : wanted)
                leaders += child.name == name && child.session == child.pid;
            for (const process::ProcessEntry& member : all)
                if (member.session == child.pid)
                    if (auto start = process::process_start_time(member.pid))
                        seen.push_back({member.pid, *start, member.name});
        }
        if (leaders >= wanted.size())
            return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

TEST(KilledProgramTest, NextStartEndsTheMcpServersAndTerminalsItLeftRunning)
{
    TempDir home;
    TempDir scratch;
    // A terminal whose shell ignores the hang-up, with a member of its group that does too.
    const fs::path shell = scratch / "stubborn-shell";
    write_file(shell, "#!/bin/sh\ntrap '' HUP\nsleep 600 &\nexec sleep 601\n");
    fs::permissions(shell, fs::perms::owner_all);
    // An MCP stdio server that never reads its input, so it never sees its end.
    write_file(home / "mcp.json", R"({"mcpServers":{"deaf":{"command":")" KAVRA_MCP_FAULT_SERVER
                                      R"(","args":["deaf",")" + (scratch / "deaf.log").string() + R"(","0"]}}})");

    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const pid_t first = start_invoke(home.path(), input[0], scratch / "first.jsonl", {{"SHELL", shell.string()}});
    ::close(input[0]);
    ASSERT_GT(first, 0);
    const std::string requests = R"({"id":1,"cmd":"mcp_list","args":{}})" "\n"
                                 R"({"id":2,"cmd":"term_open","args":{"cwd":")" + scratch.path().string()
        + R"(","cols":80,"rows":24,"onEvent":{"channel":"c1"}}})" "\n";
    ASSERT_EQ(::write(input[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));

    const auto left = sessions_of_children(first, {"mcp_fault_serve", "sleep"});
    ASSERT_GE(left.size(), 3u) << read_file(scratch / "first.jsonl");
    ::kill(first, SIGKILL);
    int status = 0;
    ::waitpid(first, &status, 0);
    ::close(input[1]);

    // The next start, with nothing to do, ends them.
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t second = start_invoke(home.path(), nothing, scratch / "second.jsonl", {{"SHELL", shell.string()}});
    ::close(nothing);
    ASSERT_GT(second, 0);
    ::waitpid(second, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const Seen& seen : left) {
        bool runs = still_runs(seen);
        for (int round = 0; round < 100 && runs; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            runs = still_runs(seen);
        }
        EXPECT_FALSE(runs) << seen.name << " " << seen.pid;
        if (runs)
            ::kill(seen.pid, SIGKILL);
    }
    // The killed program's record went with what it named, and the clean exit took its own.
    EXPECT_FALSE(fs::exists(home / "children"));
}

}  // namespace
}  // namespace kavra::test
