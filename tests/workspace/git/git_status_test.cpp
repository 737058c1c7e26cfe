/*
 * Checks git status reading twice over: the parser alone on hand-written NUL-separated records,
 * then the git_status command called through the fixture's harness against repositories that shell
 * git builds in a temporary folder. A command test first brings a repository into a known state,
 * then calls the command and compares the JSON with values built by the two helpers or written
 * out. Several tests change PATH or the wrapped git's environment variables, so the repository has
 * to be ready before that happens. The last two check sharing: overlapping calls for one root join
 * a run already under way, and the follower count tells when all have joined.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "workspace/remote/far_side_kill.hpp"
#include "workspace/git/git_commands.hpp"
#include "workspace/git/git_status.hpp"
#include "workspace/remote/remote_run.hpp"

namespace kavra::test {
namespace {

using workspace::GitFile;
using workspace::parse_git_status;

// `from` is a Json so that one helper serves both cases: nullptr becomes a JSON null for a file
// that was not renamed, and a string is the old path.
Json file_json(const std::string& path, Json from, const std::string& index, const std::string& work)
{
    return Json{{"path", path}, {"from", std::move(from)}, {"index", index}, {"work", work}};
}

// The answer for a folder without a repository and for a machine without git: a success with
// nulls, zeros and empty lists, not an error.
Json empty_status()
{
    return Json{{"repo", nullptr},        {"branch", nullptr},       {"upstream", nullptr},
                {"ahead", 0},             {"behind", 0},             {"staged", Json::array()},
                {"changed", Json::array()}, {"conflicted", Json::array()}};
}

TEST(GitStatusParse, ReadsRecordsAndSkipsBadOnes)
{
    using namespace std::string_literals;
    const std::string oid = "0000000000000000000000000000000000000000";
    struct Row {
        const char* name;
        std::string output;
        std::uint32_t ahead, behind;
        std::vector<GitFile> staged, changed;
    };
    // The `s` suffix keeps the NUL that ends a record; a plain literal would stop at it. One
    // unreadable count leaves the other alone: "+x -2" gives 0 and 2. 4294967296 is one past the
    // largest 32-bit value and gives 0, while 4294967295 fits. The rename has no record after it
    // to hold the old path, so it is kept without one. The ordinary record of seven fields has no
    // path and is skipped. In "R." only the index letter is set, so the file is staged; in ".M"
    // only the work letter, so it is changed.
    const std::vector<Row> rows = {
        {"ahead three", "# branch.ab +3 -0\0"s, 3, 0, {}, {}},
        {"not a number", "# branch.ab +x -2\0"s, 0, 2, {}, {}},
        {"past u32", "# branch.ab +4294967296 -4294967295\0"s, 0, 4294967295u, {}, {}},
        {"rename in last place", "2 R. N... 100644 100644 100644 " + oid + " " + oid + " R100 new name.txt\0"s, 0, 0,
         {GitFile{"new name.txt", std::nullopt, "R", "."}}, {}},
        {"ordinary of seven fields", "1 .M N... 100644 100644 100644 " + oid + "\0"s, 0, 0, {}, {}},
        {"path with spaces", "1 .M N... 100644 100644 100644 " + oid + " " + oid + " a  b c.txt\0"s, 0, 0, {},
         {GitFile{"a  b c.txt", std::nullopt, ".", "M"}}},
        {"ignored and header", "# branch.oid " + oid + "\0! x\0# stash 1\0"s, 0, 0, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto status = parse_git_status(row.output, "/r");
        EXPECT_EQ(status.ahead, row.ahead);
        EXPECT_EQ(status.behind, row.behind);
        EXPECT_EQ(status.staged, row.staged);
        EXPECT_EQ(status.changed, row.changed);
        // No row holds an unmerged record, so a file here would mean that another record was
        // misread.
        EXPECT_TRUE(status.conflicted.empty());
    }
}

class GitStatusTest : public GitFixture {};

// The raw text is compared, not the parsed value, which also fixes the order of the keys and that
// absent values are written as null. The untracked file belongs to `changed` alone, with "?" in
// both columns.
TEST_F(GitStatusTest, UntrackedFileInANewRepository)
{
    const fs::path repo = make_repo("r", false);
    write_file(repo / "a b.txt", "x\n");
    Outcome outcome = call("git_status", {{"root", repo.string()}});
    ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
    ASSERT_TRUE(outcome.text);
    EXPECT_EQ(*outcome.text, "{\"repo\":" + Json(repo.string()).dump()
                                 + ",\"branch\":\"main\",\"upstream\":null,\"ahead\":0,\"behind\":0,\"staged\":[],"
                                   "\"changed\":[{\"path\":\"a b.txt\",\"from\":null,\"index\":\"?\",\"work\":\"?\"}],"
                                   "\"conflicted\":[]}");
}

TEST_F(GitStatusTest, StagedEditedRenamedAndConflictedFiles)
{
    const fs::path repo = make_repo("r");
    // m.txt is staged as 2 and then edited to 3, so it differs both from the commit and from the
    // index and is expected in both lists. `git mv` stages the rename by itself, which leaves "."
    // in the work column.
    sh("echo 1 > m.txt && echo o > old.txt && git add . && git commit -qm two && echo 2 > m.txt && git add m.txt"
       " && echo 3 > m.txt && git mv old.txt new.txt",
       repo);
    // Joining an empty name adds a trailing slash, so this also checks that such a root is
    // accepted.
    Json status = ok("git_status", {{"root", (repo / "").string()}});
    EXPECT_EQ(status["staged"], Json::array({file_json("m.txt", nullptr, "M", "M"),
                                             file_json("new.txt", "old.txt", "R", ".")}));
    EXPECT_EQ(status["changed"], Json::array({file_json("m.txt", nullptr, "M", "M")}));

    const fs::path merge = make_repo("merge");
    // Both branches change m.txt and both add n.txt, which gives two kinds of conflict. Git marks
    // the second one AA, yet the command is expected to report U and U for both. A merge that
    // stops on conflicts exits non-zero, hence the `|| true`.
    sh("echo base > m.txt && git add . && git commit -qm m && git checkout -qb other && echo other > m.txt"
       " && echo o > n.txt && git add . && git commit -qm other && git checkout -q main && echo main > m.txt"
       " && echo m > n.txt && git add . && git commit -qm main && (git merge -q other >/dev/null 2>&1 || true)",
       merge);
    status = ok("git_status", {{"root", merge.string()}});
    EXPECT_EQ(status["conflicted"], Json::array({file_json("m.txt", nullptr, "U", "U"),
                                                 file_json("n.txt", nullptr, "U", "U")}));
    // A conflicted file is listed once: it must not show up as staged or changed as well.
    EXPECT_EQ(status["staged"], Json::array());
    EXPECT_EQ(status["changed"], Json::array());
}

TEST_F(GitStatusTest, DetachedHeadAndUpstreamCounts)
{
    const fs::path repo = make_repo("r");
    // The push comes before the three empty commits, so the upstream stays at the first state and
    // the branch is 3 ahead and 0 behind.
    sh("git init -q --bare ../origin.git && git remote add origin ../origin.git && git push -q -u origin main"
       " && for i in 1 2 3; do git commit -q --allow-empty -m c$i; done",
       repo);
    Json status = ok("git_status", {{"root", repo.string()}});
    EXPECT_EQ(status["branch"], "main");
    EXPECT_EQ(status["upstream"], "origin/main");
    EXPECT_EQ(status["ahead"], 3);
    EXPECT_EQ(status["behind"], 0);

    sh("git checkout -q --detach", repo);
    status = ok("git_status", {{"root", repo.string()}});
    EXPECT_EQ(status["branch"], nullptr);
    EXPECT_EQ(status["repo"], repo.string());
}

TEST_F(GitStatusTest, NoRepositoryOrNoGitGiveTheEmptyStatus)
{
    fs::create_directories(dir_ / "plain");
    EXPECT_EQ(ok("git_status", {{"root", (dir_ / "plain").string()}}), empty_status());
    const fs::path repo = make_repo("r");
    fs::create_directories(dir_ / "nothing");
    // PATH now names one empty folder, so git cannot be found until the test ends. The repository
    // has to be made before this line, since making it needs git.
    ScopedEnv path("PATH", (dir_ / "nothing").string());
    EXPECT_EQ(ok("git_status", {{"root", repo.string()}}), empty_status());
    // Every other command names the missing program.
    EXPECT_EQ(fails("git_branches", {{"repo", repo.string()}}), "git не установлен");
    // The untracked file's diff starts git itself and gives the system's own text.
    EXPECT_EQ(fails("git_diff", {{"repo", repo.string()}, {"path", "x"}, {"staged", false}, {"untracked", true}}),
              "No such file or directory");
}

// The root is a subfolder, but `repo` is the top folder in the same ssh form and paths count from
// that top. Git by default folds a wholly untracked folder into one entry; here the file itself is
// expected.
TEST_F(GitStatusTest, RemoteSubfolderGivesTheTopFolderUri)
{
    const fs::path repo = make_repo("r");
    sh("mkdir sub && echo x > sub/u.txt", repo);
    Json status = ok("git_status", {{"root", over_ssh(repo / "sub")}});
    EXPECT_EQ(status["repo"], over_ssh(repo));
    EXPECT_EQ(status["branch"], "main");
    EXPECT_EQ(status["changed"], Json::array({file_json("sub/u.txt", nullptr, "?", "?")}));
}

TEST_F(GitStatusTest, StartsNoFsmonitorHook)
{
    const fs::path repo = make_repo("r");
    const fs::path touched = dir_ / "fsmonitor-ran";
    // The hook leaves a file behind as proof that it ran. Its exit code 1 makes git fall back to
    // looking at the files itself.
    write_file(dir_ / "hook.sh", "#!/bin/sh\ntouch " + sh_quote(touched.string()) + "\nexit 1\n");
    fs::permissions(dir_ / "hook.sh", fs::perms::owner_all);
    sh("git config core.fsmonitor " + sh_quote((dir_ / "hook.sh").string()) + " && echo 2 > base.txt", repo);
    Json status = ok("git_status", {{"root", repo.string()}});
    EXPECT_EQ(status["changed"], Json::array({file_json("base.txt", nullptr, ".", "M")}));
    // Must be checked before the plain `git status` below, which creates the same file.
    EXPECT_FALSE(fs::exists(touched));
    // The hook is real: git's own status starts it.
    sh("git status >/dev/null 2>&1", repo);
    EXPECT_TRUE(fs::exists(touched));
}

// With nothing on the error stream to quote, the message falls back to the sub-command and the
// exit code. 137 is 128 + 9, the shell's code for a process ended by SIGKILL.
TEST_F(GitStatusTest, SilentAndKilledGitNameTheSubCommand)
{
    const fs::path repo = make_repo("r");
    wrap_git(dir_ / "runs");
    {
        ScopedEnv mode("GIT_WRAP_MODE", "silent");
        EXPECT_EQ(fails("git_status", {{"root", repo.string()}}), "git rev-parse завершился с кодом 1");
    }
    ScopedEnv mode("GIT_WRAP_MODE", "kill");
    EXPECT_EQ(fails("git_status", {{"root", repo.string()}}), "git rev-parse завершился с кодом 137");
}

TEST_F(GitStatusTest, OverlappingCallsShareOneRun)
{
    const fs::path repo = make_repo("r");
    const fs::path gate = dir_ / "gate";
    write_file(gate, "");
    // Git is wrapped only after the repository is made, so that the setup's own git runs are not
    // counted at the end.
    wrap_git(dir_ / "runs");
    ScopedEnv held("GIT_WRAP_GATE", gate.string());
    std::vector<std::shared_ptr<PendingCall>> calls;
    for (int i = 0; i < 10; ++i)
        calls.push_back(harness_->start("git_status", {{"root", repo.string()}}));
    // One call leads and nine follow it. The gate may open only once all nine have joined;
    // otherwise the first run could end early and a late call would start another.
    ASSERT_TRUE(harness_->pump_until([&] { return workspace::git_status_followers(repo.string()) == 9; }));
    fs::remove(gate);
    for (const auto& pending : calls) {
        Outcome outcome = harness_->wait(pending);
        ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
        EXPECT_EQ((*outcome.result)["branch"], "main");
    }
    // Two git processes answered all ten calls; without sharing, the count would grow with the
    // calls.
    EXPECT_EQ(line_count(dir_ / "runs"), 2u);
}

// Shortens the read limit to two seconds, so that a container that never answers fails the calls
// quickly.
class GitStatusHungTarget : public GitFixture {
protected:
    AppHarness::Options options() override
    {
        AppHarness::Options options;
        options.timing.remote_panel_read_limit = std::chrono::seconds(2);
        return options;
    }
};

TEST_F(GitStatusHungTarget, PollsShareOneProcessAndLeaveThePoolFree)
{
    const fs::path repo = make_repo("r");
    ScopedEnv log("DOCKER_FAKE_LOG", (dir_ / "docker-calls").string());
    const std::string root = "docker://hang/app";
    std::vector<std::shared_ptr<PendingCall>> calls;
    for (int i = 0; i < 50; ++i)
        calls.push_back(harness_->start("git_status", {{"root", root}}));
    // 50 calls make one leader and 49 followers. Waiting for that number proves that all have
    // joined before the limit ends the run.
    ASSERT_TRUE(harness_->pump_until([&] { return workspace::git_status_followers(root) == 49; }));
    // The blocking pool still serves a local repository meanwhile.
    EXPECT_EQ(ok("git_status", {{"root", repo.string()}})["branch"], "main");
    // Built with the same two seconds as options() sets; the two must change together, or the
    // texts no longer match.
    const std::string timeout = workspace::remote_timeout_text(
        workspace::RemoteTarget{workspace::RemoteKind::docker, "hang", {}, {}}, std::chrono::seconds(2));
    for (const auto& pending : calls)
        EXPECT_EQ(harness_->wait(pending).error.value_or(""), timeout);
    // Each run exports its far-side tag once; the kills of the far side after the time-out
    // (which may be logged by now) carry none.
    const std::string logged = read_file(dir_ / "docker-calls");
    const std::string run = "export " + std::string(workspace::far_side_tag_variable) + "=";
    std::size_t started = 0;
    for (auto at = logged.find(run); at != std::string::npos; at = logged.find(run, at + 1))
        ++started;
    EXPECT_EQ(started, 1u);
}

}  // namespace
}  // namespace kavra::test
