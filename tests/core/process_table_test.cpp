#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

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
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [](const ProcessEntry& e) { return e.pid == ::getpid(); }));
    kill_process_tree(*(*child)->slot());
}

}  // namespace
}  // namespace kavra::process
