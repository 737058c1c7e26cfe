// The sweep of children that a program no longer running left recorded.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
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

std::optional<uid_t> owner_of(pid_t pid)
{
    struct stat info {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0)
        return std::nullopt;
    return info.st_uid;
}

// Whether no stop or kill has reached the process: it runs, is not stopped or exiting, and has
// no SIGSTOP or SIGKILL pending. Unlike a look at whether it still runs, this sees a kill that
// was sent but has not yet taken effect.
bool untouched(pid_t pid)
{
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return false;
    char state = 0;
    unsigned long flags = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2)
        return false;
    constexpr unsigned long exiting = 0x4;  // PF_EXITING
    if (state == 'Z' || state == 'X' || state == 'T' || state == 't' || (flags & exiting) != 0)
        return false;
    const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    constexpr unsigned long long stop_or_kill = (1ULL << (SIGKILL - 1)) | (1ULL << (SIGSTOP - 1));
    for (const char* field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
        const auto at = status.find(field);
        if (at == std::string::npos)
            return false;
        if ((std::stoull(status.substr(at + std::strlen(field), 16), nullptr, 16) & stop_or_kill) != 0)
            return false;
    }
    return true;
}

// The first line of a file, as the record's host file names this boot and this machine.
std::string first_line(const fs::path& path)
{
    const std::string text = test::read_file(path);
    return text.substr(0, text.find('\n'));
}

std::string this_boot() { return first_line("/proc/sys/kernel/random/boot_id"); }
std::string this_machine()
{
    const std::string id = first_line("/etc/machine-id");
    return id.empty() ? first_line("/var/lib/dbus/machine-id") : id;
}
std::string host_text(const std::string& boot, const std::string& machine)
{
    return "boot " + boot + "\nmachine " + machine + "\n";
}

// A program folder of a program that has ended, in `records`.
fs::path ended_program_folder(const fs::path& records)
{
    auto owner = start({"-c", "exit 0"});
    EXPECT_TRUE(owner);
    if (!owner)
        return {};
    const auto owner_start = process_start_time(owner->pid());
    EXPECT_TRUE(owner_start);
    const fs::path folder = records / record_name(owner->pid(), owner_start.value_or(0));
    EXPECT_TRUE(ends_within_seconds(*owner));
    owner->reap();
    fs::create_directories(folder);
    return folder;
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
        test::write_file(folder / "host", host_text(this_boot(), this_machine()));
        test::write_file(folder / record_name(child->pid(), *child_start + c.start_off), "sh");

        sweep_child_records(records.path());

        if (c.child_ended) {
            EXPECT_TRUE(ends_within_seconds(*child));
            for (int round = 0; round < 500 && process_runs(*member); ++round)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_FALSE(process_runs(*member));
        } else {
            // A kill the sweep sent shows at once as pending, even before it takes effect.
            EXPECT_TRUE(untouched(child->pid()));
            EXPECT_TRUE(untouched(*member));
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
    test::write_file(folder / "host", host_text(this_boot(), this_machine()));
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

// Pids and start times mean something only on the boot and machine that recorded them: a record
// of another boot, of another machine or without the host file (the format before it) is never
// acted on, and neither is a pid that another command or another user's process now holds. The
// stop commands belong to the program, not to a child: those of an ended program of this boot
// run whatever became of its local children.
TEST(ChildProcessRecordTest, SweepActsOnlyOnThisBootsOwnChildren)
{
    ASSERT_FALSE(this_boot().empty());
    ASSERT_FALSE(this_machine().empty());
    const std::string other_boot = "00000000-0000-0000-0000-000000000000";
    const std::string other_machine = "0123456789abcdef0123456789abcdef";
    enum class Victim { leader, member, other_user };
    struct Row {
        const char* name;
        std::optional<std::string> host;  // none: the old format without the file
        Victim victim;
        std::string command;  // as recorded
        bool ended;
        bool stop_runs;
        bool folder_stays;
    };
    const Row rows[] = {
        {"another boot", host_text(other_boot, this_machine()), Victim::leader, "sh", false, false, false},
        {"another machine", host_text(this_boot(), other_machine), Victim::leader, "sh", false, false, true},
        {"the old format", std::nullopt, Victim::leader, "sh", false, false, false},
        {"a broken host file", std::string("boot ") + this_boot(), Victim::leader, "sh", false, false, false},
        {"the pid now runs another command", host_text(this_boot(), this_machine()), Victim::member, "other", false, true,
         false},
        {"the pid is another user's", host_text(this_boot(), this_machine()), Victim::other_user, "sleep", false, true,
         false},
        {"a leftover of this boot", host_text(this_boot(), this_machine()), Victim::leader, "sh", true, true, false},
        {"a leftover that changed its command", host_text(this_boot(), this_machine()), Victim::leader, "other", true,
         true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir records;
        test::TempDir marks;
        const fs::path folder = ended_program_folder(records.path());
        ASSERT_FALSE(folder.empty());
        std::unique_ptr<ChildProcess> child =
            row.victim == Victim::other_user
                ? start({"-c", "exec setpriv --reuid=65534 --regid=65534 --clear-groups sleep 600"})
                : start({"-c", "sleep 600 & wait"});
        ASSERT_TRUE(child);
        pid_t victim = child->pid();
        if (row.victim == Victim::member) {
            const auto member = child_of(child->pid());
            ASSERT_TRUE(member);
            victim = *member;
        } else if (row.victim == Victim::other_user) {
            for (int round = 0; round < 500 && owner_of(victim) != 65534u; ++round)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(owner_of(victim), 65534u);
        }
        const auto victim_start = process_start_time(victim);
        ASSERT_TRUE(victim_start);
        if (row.host)
            test::write_file(folder / "host", *row.host);
        test::write_file(folder / record_name(victim, *victim_start), row.command);
        test::write_file(folder / "stop-1",
                         std::string("/bin/sh") + '\0' + "-c" + '\0' + "touch \"$0\"" + '\0' + (marks / "stopped").string() + '\0');

        sweep_child_records(records.path());

        if (row.ended) {
            EXPECT_TRUE(ends_within_seconds(*child));
        } else {
            EXPECT_TRUE(untouched(victim));
            EXPECT_TRUE(untouched(child->pid()));
            kill_process_tree(*child->slot());
        }
        // A stop command runs on a process of its own after the sweep returns: one that must run
        // is waited for, as a check made at once would pass before it had the time to.
        if (row.stop_runs) {
            for (int round = 0; round < 500 && !fs::exists(marks / "stopped"); ++round)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(fs::exists(marks / "stopped"));
        } else {
            EXPECT_FALSE(fs::exists(marks / "stopped"));
        }
        EXPECT_EQ(fs::exists(folder), row.folder_stays);
        EXPECT_TRUE(ends_within_seconds(*child));
    }
}

// The sweep deletes the entries of the folder it is given and ends what they name: a folder of
// records that is a link, or a program folder that is one, is never followed.
TEST(ChildProcessRecordTest, SweepNeverFollowsALinkedFolder)
{
    test::TempDir place;
    test::TempDir marks;
    const fs::path elsewhere = place / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path folder = ended_program_folder(elsewhere);
    ASSERT_FALSE(folder.empty());
    test::write_file(folder / "host", host_text(this_boot(), this_machine()));
    auto child = start({"-c", "sleep 600 & wait"});
    ASSERT_TRUE(child);
    const auto child_start = process_start_time(child->pid());
    ASSERT_TRUE(child_start);
    test::write_file(folder / record_name(child->pid(), *child_start), "sh");
    test::write_file(folder / "stop-1",
                     std::string("/bin/sh") + '\0' + "-c" + '\0' + "touch \"$0\"" + '\0' + (marks / "stopped").string() + '\0');

    // The folder of records is a link to it.
    fs::create_directory_symlink(elsewhere, place / "linked");
    sweep_child_records(place / "linked");
    // A real folder of records whose program folder is a link to it.
    const fs::path records = place / "records";
    fs::create_directories(records);
    fs::create_directory_symlink(folder, records / folder.filename());
    sweep_child_records(records);

    EXPECT_TRUE(untouched(child->pid()));
    EXPECT_TRUE(fs::exists(folder / record_name(child->pid(), *child_start)));
    EXPECT_TRUE(fs::exists(folder / "stop-1"));
    EXPECT_TRUE(fs::exists(folder / "host"));
    EXPECT_FALSE(fs::exists(marks / "stopped"));

    // Control: the same folder swept where it lies ends the child.
    sweep_child_records(elsewhere);
    EXPECT_TRUE(ends_within_seconds(*child));
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace kavra::process
