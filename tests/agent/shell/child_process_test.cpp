#include "core/child_process.hpp"

#include "shell_test_support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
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

process::ProcessSpec bash(std::string script)
{
    return process::ProcessSpec{"/bin/bash", {"--noprofile", "--norc", "-c", std::move(script)}, std::nullopt, {}};
}

TEST(ChildProcess, KillsTheTreeIncludingProcessesThatLeftTheGroup)
{
    auto child = process::ChildProcess::start(
        bash("sleep 1000 & echo $!; setsid sleep 1000 & echo $!; (sleep 1000 & echo $!; wait) & wait"));
    ASSERT_TRUE(child) << child.error().message;
    const int out = (*child)->release_stdout();
    const auto pids = pids_in(read_lines(out, 3));
    ASSERT_EQ(pids.size(), 3u);
    for (pid_t pid : pids)
        ASSERT_FALSE(is_dead(pid));

    auto slot = (*child)->slot();
    process::kill_process_tree(*slot);
    EXPECT_TRUE(slot->empty());
    process::kill_process_tree(*slot);  // a second call finds the slot empty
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
    auto child = process::ChildProcess::start(bash(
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
    process::ProcessSpec spec = bash("echo \"$KAVRA_TEST_REPLACED $KAVRA_TEST_ADDED $(pwd)\"");
    spec.env = {{"KAVRA_TEST_REPLACED", "new"}, {"KAVRA_TEST_ADDED", "yes"}};
    spec.cwd = "/tmp";
    auto child = process::ChildProcess::start(spec);
    ASSERT_TRUE(child);
    EXPECT_EQ(read_lines((*child)->release_stdout(), 1), "new yes /tmp\n");
    EXPECT_EQ((*child)->reap(), 0);
    ::unsetenv("KAVRA_TEST_REPLACED");
}

TEST(ChildProcess, ReportsAMissingProgram)
{
    const auto before = test::open_descriptor_count();
    auto child = process::ChildProcess::start(process::ProcessSpec{"/nonexistent/shell", {}, std::nullopt, {}});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code, ErrorCode::not_found);
    EXPECT_EQ(child.error().message, "No such file or directory");
    EXPECT_EQ(test::open_descriptor_count(), before);
}

// The system reads each text of a start only up to a NUL: every row below would touch its
// marker if the text were passed on cut short.
TEST(ChildProcess, RefusesATextWithANulAndStartsNothing)
{
    using namespace std::string_literals;
    kavra::test::TempDir dir;
    const std::string marker = (dir / "marker").string();
    struct Row {
        const char* name;
        process::ProcessSpec spec;
        std::string error;
    };
    process::ProcessSpec in_folder{"/usr/bin/touch", {"marker"}, std::filesystem::path(dir.path().string() + "\0/sub"s), {}};
    process::ProcessSpec by_environment = bash("touch \"$KAVRA_TEST_MARKER\"");
    by_environment.env = {{"KAVRA_TEST_MARKER", marker + "\0x"s}};
    const Row rows[] = {
        {"program", {"/usr/bin/touch\0x"s, {marker}, std::nullopt, {}}, "программа не запущена: нулевой символ в имени программы"},
        {"argument", {"/usr/bin/touch", {marker + "\0x"s}, std::nullopt, {}}, "программа не запущена: нулевой символ в аргументе"},
        {"working folder", in_folder, "программа не запущена: нулевой символ в рабочей папке"},
        {"environment", by_environment, "программа не запущена: нулевой символ в окружении"},
    };
    const auto before = test::open_descriptor_count();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto child = process::ChildProcess::start(row.spec);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().code, ErrorCode::invalid_argument);
        EXPECT_EQ(child.error().message, row.error);
        auto quiet = process::run_quietly(row.spec);
        ASSERT_FALSE(quiet);
        EXPECT_EQ(quiet.error().message, row.error);
    }
    EXPECT_EQ(test::open_descriptor_count(), before);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(dir / "marker"));
}

// A bare name is looked up in PATH's absolute folders only: an empty or relative entry would
// name the child's working folder, so a program planted there would run in place of the one
// asked for.
TEST(ChildProcess, BareNameIsNeverTakenFromTheWorkingFolder)
{
    kavra::test::TempDir dir;
    std::filesystem::create_directories(dir / "rel");
    for (const auto& place : {dir / "kavra-planted", dir / "rel" / "kavra-planted"}) {
        kavra::test::write_file(place, "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
        std::filesystem::permissions(place, std::filesystem::perms::owner_all);
    }
    const char* rows[] = {":/nonexistent", "/nonexistent:", "/nonexistent::/usr/bin", ".", "rel", "./rel"};
    for (const char* row : rows) {
        SCOPED_TRACE(std::string("PATH=") + row);
        kavra::test::ScopedEnv search("PATH", row);
        process::ProcessSpec spec{"kavra-planted", {}, dir.path(), {}};
        auto child = process::ChildProcess::start(spec);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().code, ErrorCode::not_found);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
    EXPECT_FALSE(std::filesystem::exists(dir / "rel" / "ran"));
    // An absolute folder still serves.
    kavra::test::ScopedEnv search("PATH", ":" + (dir / "rel").string() + ":/usr/bin:/bin");
    auto found = process::ChildProcess::start(process::ProcessSpec{"kavra-planted", {}, dir.path(), {}});
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ((*found)->reap(), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "rel" / "ran"));
}

// A browser is driven over two pipes it finds as descriptors 3 and 4; the parent's copies are
// its own to close, and the pipes reach the child nowhere else.
TEST(ChildProcess, PassesDescriptorsAsThreeAndFour)
{
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    const auto pipe_name = [](int fd) {
        struct stat info {};
        ::fstat(fd, &info);
        return "pipe:[" + std::to_string(info.st_ino) + "]";
    };
    const auto before = test::open_descriptor_count();
    process::ProcessSpec spec = bash("read -r line <&3; echo \"got:$line\" >&4; "
                            "for n in {5..64}; do [ -e /proc/$$/fd/$n ] && readlink /proc/$$/fd/$n; done; echo end");
    spec.passed_fds = {to_child[0], from_child[1]};
    auto child = process::ChildProcess::start(spec);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(test::open_descriptor_count(), before + 3) << "stdout, stderr and the pidfd only";
    ::close(to_child[0]);
    ::close(from_child[1]);
    ASSERT_EQ(::write(to_child[1], "hello\n", 6), 6);
    EXPECT_EQ(read_lines(from_child[0], 1), "got:hello\n");
    const int out = (*child)->release_stdout();
    std::string others;
    while (others.size() < 4 || others.substr(others.size() - 4) != "end\n") {
        const std::string more = read_lines(out, 1);
        if (more.empty())
            break;
        others += more;
    }
    EXPECT_EQ(others.find(pipe_name(to_child[1])), std::string::npos) << others;
    EXPECT_EQ(others.find(pipe_name(from_child[0])), std::string::npos) << others;
    EXPECT_EQ((*child)->reap(), 0);
    ::close(out);
    ::close(to_child[1]);
    ::close(from_child[0]);
}

// A descriptor the program holds without O_CLOEXEC (a library's socket, say) stays out of
// every child.
TEST(ChildProcess, InheritsNoDescriptorBeyondItsOwn)
{
    const int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(leaked, 3);
    int plain[2];
    ASSERT_EQ(::pipe(plain), 0);
    std::string probe;
    for (int fd : {leaked, plain[0], plain[1]})
        probe += "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo open:" + std::to_string(fd) + "; ";
    auto child = process::ChildProcess::start(bash(probe + "echo end"));
    ASSERT_TRUE(child) << child.error().message;
    const int out = (*child)->release_stdout();
    std::string seen;
    while (seen.find("end\n") == std::string::npos) {
        const std::string more = read_lines(out, 1);
        if (more.empty())
            break;
        seen += more;
    }
    EXPECT_EQ(seen, "end\n");
    EXPECT_EQ((*child)->reap(), 0);
    ::close(out);
    ::close(leaked);
    ::close(plain[0]);
    ::close(plain[1]);
}

TEST(ChildProcess, DestroyingARunningChildKillsAndReapsIt)
{
    pid_t pid = 0;
    std::vector<pid_t> inner;
    {
        auto child = process::ChildProcess::start(bash("sleep 1000 & echo $!; wait"));
        ASSERT_TRUE(child);
        pid = (*child)->pid();
        int out = (*child)->release_stdout();
        inner = pids_in(read_lines(out, 1));
        ::close(out);
    }
    EXPECT_TRUE(killed(pid));
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_TRUE(killed(inner[0]));
    EXPECT_TRUE(test::own_zombies().empty());
}

// A tracer that attaches to a process and never waits for it. When the tracee dies, its zombie
// is the tracer's to collect first: its parent cannot reap it until the tracer lets go. That is
// a child whose reaping blocks, on demand.
class HoldingTracer {
public:
    explicit HoldingTracer(pid_t tracee)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const char attached = ::ptrace(PTRACE_SEIZE, tracee, nullptr, nullptr) == 0 ? 1 : 0;
            (void)!::write(ready[1], &attached, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char attached = 0;
        attached_ = pid_ > 0 && ::read(ready[0], &attached, 1) == 1 && attached == 1;
        ::close(ready[0]);
    }
    ~HoldingTracer() { release(); }
    HoldingTracer(const HoldingTracer&) = delete;
    HoldingTracer& operator=(const HoldingTracer&) = delete;

    bool attached() const { return attached_; }

    // Ends the tracer, which hands the tracee back to its parent.
    void release()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool attached_ = false;
};

TEST(ChildProcess, DestroyingOnARuntimeThreadLeavesTheReapToAThreadOfItsOwn)
{
    Runtime runtime{Runtime::Threads{1, 1}};
    auto started = process::ChildProcess::start(bash("exec sleep 1000"));
    ASSERT_TRUE(started) << started.error().message;
    std::unique_ptr<process::ChildProcess> child = std::move(*started);
    const pid_t pid = child->pid();
    HoldingTracer tracer(pid);
    ASSERT_TRUE(tracer.attached()) << "the test needs ptrace to hold the child's zombie";

    auto destroy = [&child]() -> boost::asio::awaitable<void> {
        child.reset();
        co_return;
    };
    auto destroyed = boost::asio::co_spawn(runtime.executor(), destroy(), boost::asio::use_future);
    // A destructor that reaps in place stays blocked for as long as the tracer lives: the tracer
    // is let go after a generous while, so that fault fails the test instead of hanging it.
    if (destroyed.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        tracer.release();
        destroyed.get();
        FAIL() << "destroying the child waited for its reap on the runtime thread";
    }
    destroyed.get();
    EXPECT_NE(test::process_state(pid), 0) << "reaped while its tracer still held it";

    tracer.release();
    EXPECT_TRUE(killed(pid));
    EXPECT_TRUE(test::own_zombies().empty());
}

}  // namespace
}  // namespace kavra::agent::shell
