#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/runtime.hpp"
#include "support/temp_dir.hpp"
#include "workspace/remote/process_run.hpp"

namespace kavra::workspace {
namespace {

Result<ProcessOutput> run_now(Runtime& runtime, CommandLine line, std::optional<std::string> input,
                              std::optional<std::chrono::milliseconds> limit,
                              std::optional<std::filesystem::path> folder = std::nullopt)
{
    auto op = run_process(std::move(line), std::move(input), limit, std::move(folder));
    auto boxed = [&]() -> asio::awaitable<std::optional<Result<ProcessOutput>>> { co_return co_await std::move(op); };
    return *asio::co_spawn(runtime.executor(), boxed(), asio::use_future).get();
}

// A run with an output cap and no input; a minute's limit only keeps a broken cap from hanging.
Result<ProcessOutput> run_process_now(Runtime& runtime, CommandLine line, std::size_t output_cap_bytes)
{
    auto op = run_process(std::move(line), std::nullopt, std::chrono::milliseconds(60000), std::nullopt, output_cap_bytes);
    auto boxed = [&]() -> asio::awaitable<std::optional<Result<ProcessOutput>>> { co_return co_await std::move(op); };
    return *asio::co_spawn(runtime.executor(), boxed(), asio::use_future).get();
}

TEST(ProcessRun, FeedsInputAndReadsBothStreams)
{
    Runtime runtime{Runtime::Threads{2, 1}};
    test::TempDir dir;
    auto out = run_now(runtime, {"/bin/sh", {"-c", "cat; echo err >&2; pwd >&2; exit 3"}}, std::string("in\0put", 6),
                       std::chrono::milliseconds(60000), dir.path());
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_bytes, std::string("in\0put", 6));
    EXPECT_EQ(out->stderr_bytes, "err\n" + std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(out->status, 3);
}

TEST(ProcessRun, IgnoredInputStillSucceeds)
{
    Runtime runtime{Runtime::Threads{2, 1}};
    auto ignored = run_now(runtime, {"/bin/sh", {"-c", "exit 0"}}, std::string(1 << 20, 'x'), std::nullopt);
    ASSERT_TRUE(ignored) << ignored.error().message;
    EXPECT_EQ(ignored->status, 0);
}

// Only a program that is not there is not_found: callers turn that one into "… не установлен".
TEST(ProcessRun, StartFailuresTellAMissingProgramApart)
{
    Runtime runtime{Runtime::Threads{2, 1}};
    test::TempDir dir;
    test::write_file(dir / "plain", "#!/bin/sh\necho hi\n");
    std::filesystem::permissions(dir / "plain", std::filesystem::perms(0644));
    struct Row {
        const char* name;
        std::string program;
        std::optional<std::filesystem::path> folder;
        ErrorCode code;
    };
    const Row rows[] = {
        {"missing path", "/nonexistent/program", std::nullopt, ErrorCode::not_found},
        {"bare name not in PATH", "kavra-no-such-program", std::nullopt, ErrorCode::not_found},
        {"file without execute permission", (dir / "plain").string(), std::nullopt, ErrorCode::io},
        {"a folder", dir.path().string(), std::nullopt, ErrorCode::io},
        {"missing working folder", "/bin/sh", dir / "gone", ErrorCode::io},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto out = run_now(runtime, {row.program, {"-c", "true"}}, std::nullopt, std::nullopt, row.folder);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code, row.code) << out.error().message;
        EXPECT_EQ(out.error().detail, "start");
    }
}

// The input is written while both outputs are read: input several times a pipe's buffer, echoed
// on both streams, would deadlock a run that did one after the other.
TEST(ProcessRun, LargeInputReachesTheChildWhileItsOutputsAreRead)
{
    Runtime runtime{Runtime::Threads{2, 1}};
    std::string input;
    for (int i = 0; input.size() < (std::size_t{4} << 20); ++i)
        input += std::to_string(i) + '\n';
    auto out = run_now(runtime, {"/bin/sh", {"-c", "tee /dev/stderr"}}, input, std::chrono::milliseconds(120000));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status, 0);
    EXPECT_TRUE(out->stdout_bytes == input) << out->stdout_bytes.size();
    EXPECT_TRUE(out->stderr_bytes == input) << out->stderr_bytes.size();
}

// The cap counts both streams together; past it the tree is killed and the run fails, however
// long the child would have printed. The time limit is only a backstop.
TEST(ProcessRun, OutputCapHolds)
{
    Runtime runtime{Runtime::Threads{2, 1}};
    struct Row {
        const char* name;
        std::string script;
        bool over;
    };
    const Row rows[] = {
        {"exactly at the cap", "head -c 60000 /dev/zero; head -c 40000 /dev/zero >&2", false},
        {"one byte over across both streams", "head -c 60000 /dev/zero; head -c 40001 /dev/zero >&2", true},
        {"endless printer", "yes", true},
        {"endless printer in a session of its own", "setsid -w yes", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto out = run_process_now(runtime, {"/bin/sh", {"-c", row.script}}, 100000);
        if (!row.over) {
            ASSERT_TRUE(out) << out.error().message;
            EXPECT_EQ(out->stdout_bytes.size() + out->stderr_bytes.size(), 100000u);
            continue;
        }
        ASSERT_FALSE(out) << out->stdout_bytes.size() << " bytes kept";
        EXPECT_TRUE(process::is_output_over_cap(out.error())) << out.error().message;
    }
}

// The time limit kills the whole tree: the group, and what left it for a session of its own.
TEST(ProcessRun, TimeLimitKillsTheTree)
{
    Runtime runtime{Runtime::Threads{2, 1}};
    struct Row {
        const char* name;
        const char* start;
    };
    const Row rows[] = {
        {"in the group", "sleep 1000"},
        {"in a session of its own", "setsid sleep 1000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        auto pid_file = dir / "pid";
        auto out = run_now(runtime,
                           {"/bin/sh", {"-c", std::string(row.start) + " & echo $! > '" + pid_file.string() + "'; wait"}},
                           std::nullopt, std::chrono::milliseconds(500));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code, ErrorCode::timed_out);
        // The background child ends (its exit is an event to wait for, not a time; the bound
        // only keeps a survivor from hanging the test, and the survivor is ended then).
        auto pid = std::stoi(test::read_file(pid_file));
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            pollfd watch{pidfd, POLLIN, 0};
            const bool ended = ::poll(&watch, 1, 30000) == 1;
            EXPECT_TRUE(ended) << "the tree's other process still runs";
            if (!ended)
                ::kill(pid, SIGKILL);
            ::close(pidfd);
        }
    }
}

// A process left behind that keeps the child's output open cannot hold the run until its limit:
// once the child has exited, its output is read only a short while longer. What stayed in the
// child's group is killed then; what left for a session of its own is out of reach and keeps
// running (the test ends it). The bound is far below the limit and only tells a hang apart.
TEST(ProcessRun, OutputHeldOpenAfterTheExitDoesNotHoldTheRun)
{
    Runtime runtime{Runtime::Threads{2, 1}};
    struct Row {
        const char* name;
        const char* start;
        bool killed;
    };
    const Row rows[] = {
        {"in the group", "sleep 30", true},
        {"in a session of its own", "setsid sleep 30", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto started = std::chrono::steady_clock::now();
        auto out = run_now(runtime, {"/bin/sh", {"-c", std::string(row.start) + " & echo $!; echo done >&2"}},
                           std::nullopt, std::chrono::milliseconds(60000));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->status, 0);
        EXPECT_EQ(out->stderr_bytes, "done\n");
        EXPECT_LT(took, std::chrono::seconds(10));
        const auto pid = std::stoi(out->stdout_bytes);
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0)
            continue;
        pollfd watch{pidfd, POLLIN, 0};
        const bool ended = ::poll(&watch, 1, row.killed ? 30000 : 0) == 1;
        EXPECT_EQ(ended, row.killed);
        if (!ended)
            ::kill(pid, SIGKILL);
        ::close(pidfd);
    }
}

}  // namespace
}  // namespace kavra::workspace
