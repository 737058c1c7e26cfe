// A local git run that hangs ends at its time limit with its whole process tree, and leaves its
// blocking thread free for the next command; a caller that goes away ends its run at once.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "git_fixture.hpp"
#include "workspace/git/git_changes.hpp"
#include "workspace/git/git_job.hpp"

namespace kavra::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

class GitLimitsTest : public GitFixture {
protected:
    AppHarness::Options options() override
    {
        AppHarness::Options options;
        options.timing.git_read_limit = milliseconds(2000);
        options.timing.git_change_limit = milliseconds(3000);
        return options;
    }

    // A repository whose origin is an ssh URL reached through `hang.sh`: a stand-in for ssh
    // that notes its pid in `pids` and never answers. The branch tracks origin, so a push
    // connects at once.
    fs::path make_hanging_origin()
    {
        const fs::path repo = make_repo("r");
        const fs::path script = dir_ / "hang.sh";
        write_file(script, "#!/bin/sh\necho $$ >>" + sh_quote(pids().string()) + "\nexec sleep 600\n");
        fs::permissions(script, fs::perms::owner_all);
        sh("git remote add origin ssh://git@hang.test/x.git && git config core.sshCommand " + script.string()
               + " && git config branch.main.remote origin && git config branch.main.merge refs/heads/main",
           repo);
        return repo;
    }

    fs::path pids() const { return dir_ / "pids"; }

    // The live processes (zombies left out) whose working folder is `folder`.
    static std::vector<pid_t> processes_in(const fs::path& folder)
    {
        std::vector<pid_t> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::error_code unreadable;
            if (fs::read_symlink(entry.path() / "cwd", unreadable) != folder || unreadable)
                continue;
            const std::string stat = read_file(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
                continue;
            found.push_back(static_cast<pid_t>(std::stoi(name)));
        }
        return found;
    }

    // Whether every process working in `folder` is gone within a generous bound. What is left
    // then is killed, so a failing test ends instead of hanging in its teardown.
    static bool all_gone(const fs::path& folder)
    {
        const auto give_up = steady_clock::now() + seconds(10);
        while (steady_clock::now() < give_up) {
            if (processes_in(folder).empty())
                return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
        for (pid_t pid : processes_in(folder))
            ::kill(pid, SIGKILL);
        return false;
    }
};

TEST_F(GitLimitsTest, HungPushEndsAtItsLimitAndFreesThePool)
{
    const fs::path repo = make_hanging_origin();
    // Two hung pushes: every thread of the harness's blocking pool is taken.
    const auto began = steady_clock::now();
    auto first = harness_->start("git_push", {{"repo", repo.string()}});
    auto second = harness_->start("git_push", {{"repo", repo.string()}});
    const Outcome outcomes[] = {harness_->wait(first), harness_->wait(second)};
    const auto took = steady_clock::now() - began;
    EXPECT_TRUE(all_gone(repo)) << "git or its ssh stand-in is still running";
    for (const Outcome& outcome : outcomes) {
        EXPECT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error.value_or(""), "git push не закончился за 3 с — остановлен");
    }
    EXPECT_LT(took, seconds(40));
    EXPECT_EQ(line_count(pids()), 2u);
    // Both threads are free again: the next git command answers.
    EXPECT_EQ(ok("git_status", {{"root", repo.string()}})["branch"], "main");
}

TEST_F(GitLimitsTest, HungRunsEndAtTheirLimits)
{
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    const fs::path repo = make_repo("r");
    write_file(repo / "new.txt", "new\n");
    const std::vector<Case> cases = {
        {"git_status", {{"root", repo.string()}}, "git rev-parse не закончился за 2 с — остановлен"},
        {"git_diff",
         {{"repo", repo.string()}, {"path", "new.txt"}, {"staged", false}, {"untracked", true}},
         "git diff не закончился за 2 с — остановлен"},
        {"git_commit",
         {{"repo", repo.string()}, {"message", "m"}, {"all", true}},
         "git add не закончился за 3 с — остановлен"},
    };
    // The wrapper holds every git run before it starts while the gate file exists.
    wrap_git(dir_ / "runs");
    const fs::path gate = dir_ / "gate";
    write_file(gate, "");
    env_.push_back(std::make_unique<ScopedEnv>("GIT_WRAP_GATE", gate.string()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(fails(c.command, c.args), c.error);
        EXPECT_TRUE(all_gone(repo));
    }
    fs::remove(gate);
    EXPECT_EQ(ok("git_status", {{"root", repo.string()}})["changed"].size(), 1u);
}

TEST_F(GitLimitsTest, CancelledCallerEndsItsRunAtOnce)
{
    const fs::path repo = make_hanging_origin();
    Runtime& runtime = harness_->app().runtime();
    workspace::GitRunLimits limits;
    limits.local_limit = seconds(120);
    limits.stop = std::make_shared<workspace::GitStop>();
    std::function<Result<std::string>()> job = [&repo, &limits] { return workspace::git_push(repo.string(), limits); };
    auto strand = asio::make_strand(runtime.executor());
    asio::cancellation_signal signal;
    std::promise<Result<std::string>> promise;
    std::future<Result<std::string>> answered = promise.get_future();
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            auto awaiting = workspace::await_git_job(runtime, job, limits.stop);
            promise.set_value(co_await std::move(awaiting));
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    const auto give_up = steady_clock::now() + seconds(30);
    while (line_count(pids()) == 0 && steady_clock::now() < give_up)
        std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ(line_count(pids()), 1u) << "the push never reached its remote";

    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    const bool ended = answered.wait_for(seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the cancelled push went on";
    EXPECT_TRUE(all_gone(repo));
    // A failed check above killed what was left, so the push has ended by now.
    ASSERT_EQ(answered.wait_for(seconds(60)), std::future_status::ready);
    const Result<std::string> result = answered.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::cancelled) << result.error().message;
}

}  // namespace
}  // namespace kavra::test
