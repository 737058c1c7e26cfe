#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <poll.h>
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

TEST(ProcessRun, IgnoredInputAndMissingProgram)
{
    Runtime runtime{Runtime::Threads{2, 1}};
    auto ignored = run_now(runtime, {"/bin/sh", {"-c", "exit 0"}}, std::string(1 << 20, 'x'), std::nullopt);
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->status, 0);
    auto missing = run_now(runtime, {"/nonexistent/program", {}}, std::nullopt, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail, "start");
}

TEST(ProcessRun, TimeLimitKillsTheGroup)
{
    Runtime runtime{Runtime::Threads{2, 1}};
    test::TempDir dir;
    auto pid_file = dir / "pid";
    auto out = run_now(runtime, {"/bin/sh", {"-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait"}},
                       std::nullopt, std::chrono::milliseconds(500));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::timed_out);
    // The background child was in the killed group: it ends (its exit is an event to wait
    // for, not a time).
    auto pid = std::stoi(test::read_file(pid_file));
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd watch{pidfd, POLLIN, 0};
        EXPECT_EQ(::poll(&watch, 1, 60000), 1) << "the group's other process still runs";
        ::close(pidfd);
    }
}

}  // namespace
}  // namespace kavra::workspace
