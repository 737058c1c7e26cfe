// The sweep of children that a program no longer running left recorded.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/child_process.hpp"
#include "core/child_process_record.hpp"
#include "support/temp_dir.hpp"

namespace kavra::process {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<ChildProcess> start(std::vector<std::string> args)
{
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = std::move(args);
    auto started = ChildProcess::start(spec);
    EXPECT_TRUE(started) << started.error().message;
    return started ? std::move(*started) : nullptr;
}

std::string record_name(pid_t pid, std::uint64_t start) { return std::to_string(pid) + "-" + std::to_string(start); }

// The child of `parent`, waited for (bounded) until the parent has started it.
std::optional<pid_t> child_of(pid_t parent)
{
    for (int round = 0; round < 500; ++round) {
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
            const std::string children = test::read_file(entry.path() / "children");
            if (!children.empty())
                return static_cast<pid_t>(std::stol(children));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

bool ends_within_seconds(ChildProcess& child)
{
    for (int round = 0; round < 500; ++round) {
        if (child.has_exited())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool process_runs(pid_t pid)
{
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] != 'Z';
}

TEST(ChildProcessRecordTest, StartTimeIsReadAfterTheCommandName)
{
    // A command name with spaces and parentheses does not shift the fields.
    test::TempDir bin;
    const fs::path odd = bin / "x) 1 2 (y";
    fs::create_symlink("/bin/sleep", odd);
    auto child = start({"-c", "exec \"$0\" 600", odd.string()});
    ASSERT_TRUE(child);
    const std::string comm = "/proc/" + std::to_string(child->pid()) + "/comm";
    for (int round = 0; round < 500 && test::read_file(comm) != "x) 1 2 (y\n"; ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(test::read_file(comm), "x) 1 2 (y\n");
    auto mine = process_start_time(::getpid());
    auto its = process_start_time(child->pid());
    ASSERT_TRUE(mine && its);
    EXPECT_GE(*its, *mine);
    EXPECT_EQ(process_start_time(child->pid()), its);
    EXPECT_FALSE(process_start_time(0x3fffffff));
}

struct SweepCase {
    const char* name;
    bool owner_runs;         // the program that recorded the child still runs
    std::uint64_t start_off;  // added to the child's real start time in its record
    bool child_ended;
};

TEST(ChildProcessRecordTest, SweepEndsOnlyWhatAProgramNoLongerRunningLeft)
{
    const SweepCase cases[] = {
        {"the owner has ended and the pid is still the child's", false, 0, true},
        {"the owner has ended but the pid belongs to another process now", false, 1, false},
        {"the owner still runs", true, 0, false},
    };
    for (const SweepCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir records;
        // The owner: a process whose start time is read while it runs; ended unless it should run.
        auto owner = start({"-c", "exec sleep 600"});
        ASSERT_TRUE(owner);
        const auto owner_start = process_start_time(owner->pid());
        ASSERT_TRUE(owner_start);
        const fs::path folder = records / record_name(owner->pid(), *owner_start);
        if (!c.owner_runs) {
            kill_process_tree(*owner->slot());
            owner->reap();
        }
        // The recorded child leads a group with a member of its own (the background sleep).
        auto child = start({"-c", "sleep 600 & wait"});
        ASSERT_TRUE(child);
        const auto member = child_of(child->pid());
        ASSERT_TRUE(member);
        const auto child_start = process_start_time(child->pid());
        ASSERT_TRUE(child_start);
        fs::create_directories(folder);
        test::write_file(folder / record_name(child->pid(), *child_start + c.start_off), "");

        sweep_child_records(records.path());

        if (c.child_ended) {
            EXPECT_TRUE(ends_within_seconds(*child));
            for (int round = 0; round < 500 && process_runs(*member); ++round)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_FALSE(process_runs(*member));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(child->has_exited());
            EXPECT_TRUE(process_runs(*member));
            ::kill(*member, SIGKILL);
        }
        // A finished program's record goes; a running one's stays.
        EXPECT_EQ(fs::exists(folder), c.owner_runs);
    }
}

// The stop commands a program that has ended left: whole ones run, a cut one (still under its
// writing name, or without its last NUL) never does, and the folder goes.
TEST(ChildProcessRecordTest, SweepRunsOnlyWholeStopCommands)
{
    test::TempDir records;
    test::TempDir marks;
    auto owner = start({"-c", "exit 0"});
    ASSERT_TRUE(owner);
    const auto owner_start = process_start_time(owner->pid());
    ASSERT_TRUE(owner_start);
    const fs::path folder = records / record_name(owner->pid(), *owner_start);
    ASSERT_TRUE(ends_within_seconds(*owner));
    owner->reap();
    fs::create_directories(folder);
    const auto command = [&](const char* mark) {
        return std::string("/bin/sh") + '\0' + "-c" + '\0' + "touch \"$0\"" + '\0' + (marks / mark).string() + '\0';
    };
    struct Row {
        const char* file;
        std::string text;
    };
    const Row rows[] = {
        {"stop-1", command("whole")},
        {"stop-2.part", command("writing")},
        {"stop-3", command("cut").substr(0, command("cut").size() - 1)},
        {"stop-4", std::string("\0", 1)},
    };
    for (const Row& row : rows)
        test::write_file(folder / row.file, row.text);

    sweep_child_records(records.path());

    for (int round = 0; round < 500 && !fs::exists(marks / "whole"); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(marks / "whole"));
    EXPECT_FALSE(fs::exists(marks / "writing"));
    EXPECT_FALSE(fs::exists(marks / "cut"));
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace kavra::process
