#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.hpp"
#include "core/process_table.hpp"
#include "support/temp_dir.hpp"

namespace kavra::process {
namespace {

// A command name may hold ") " and digits, which a reader that stops at the first ')' takes for
// the state, parent and group fields.
TEST(ProcessTable, ReadsTheFieldsAfterTheLastParenthesis)
{
    test::TempDir dir;
    const std::filesystem::path program = dir.path() / "k) 1 2 (x";
    std::filesystem::create_symlink("/bin/sleep", program);
    ProcessSpec spec;
    spec.program = program.string();
    spec.args = {"30"};
    auto child = ChildProcess::start(spec);
    ASSERT_TRUE(child) << child.error().message;
    const pid_t pid = (*child)->pid();

    const auto table = running_processes();
    const auto found = std::find_if(table.begin(), table.end(), [pid](const ProcessEntry& e) { return e.pid == pid; });
    ASSERT_NE(found, table.end());
    EXPECT_EQ(found->parent, ::getpid());
    // Started in a session of its own, as its group's leader.
    EXPECT_EQ(found->group, pid);
    EXPECT_EQ(found->session, pid);
    EXPECT_EQ(found->name, "k) 1 2 (x");
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [](const ProcessEntry& e) { return e.pid == ::getpid(); }));
    kill_process_tree(*(*child)->slot());
}

// A child that has ended but is not reaped yet stays in the machine's table as a zombie, and no
// longer counts as running.
TEST(ProcessTable, AnUnreapedChildIsListedButDoesNotRun)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ASSERT_GT(pid, 0);
    const auto entry_of = [pid](const std::vector<ProcessEntry>& table) {
        return std::find_if(table.begin(), table.end(), [pid](const ProcessEntry& e) { return e.pid == pid; });
    };
    char state = 0;
    for (int round = 0; round < 500 && state != 'Z'; ++round) {
        const auto table = all_processes();
        const auto found = entry_of(table);
        state = found == table.end() ? 0 : found->state;
        if (state != 'Z')
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(state, 'Z');
    const auto running = running_processes();
    EXPECT_EQ(entry_of(running), running.end());
    ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace kavra::process
