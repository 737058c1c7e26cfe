/*
 * Runs the git panel's changing commands (diff, stage, unstage, discard, commit, push) on
 * throwaway repositories and checks the outcome with git itself or on disk. Several tests repeat
 * the same steps on a local path and on an ssh URI of the same folder, since both must behave
 * alike. Where a command must be refused before git starts, a wrapper first on PATH logs each run,
 * and the log is checked before the test runs git for its own checks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.hpp"
#include "git_fixture.hpp"
#include "workspace/git/git_run.hpp"

namespace kavra::test {
namespace {

class GitChangesTest : public GitFixture {
protected:
    // The staged flag picks the side to compare; untracked asks for a file git doesn't know yet,
    // which a plain git diff would leave out.
    Json diff(const std::string& repo, const std::string& path, bool staged, bool untracked)
    {
        return ok("git_diff", {{"repo", repo}, {"path", path}, {"staged", staged}, {"untracked", untracked}});
    }
};

TEST_F(GitChangesTest, DiffOfUntrackedFilesLocallyAndOverSsh)
{
    const fs::path repo = make_repo("r");
    write_file(repo / "new.txt", "hello\n");
    // Nine bytes, three control bytes and "binary"; the explicit length keeps the leading NUL,
    // which makes git treat the file as binary.
    write_file(repo / "blob.bin", std::string("\0\1\2binary", 9));
    for (const std::string& root : {repo.string(), over_ssh(repo)}) {
        SCOPED_TRACE(root);
        const std::string text = diff(root, "new.txt", false, true);
        EXPECT_NE(text.find("diff --git a/new.txt b/new.txt"), std::string::npos) << text;
        EXPECT_NE(text.find("+hello"), std::string::npos) << text;
        const std::string binary = diff(root, "blob.bin", false, true);
        EXPECT_TRUE(binary.ends_with("\nBinary files /dev/null and b/blob.bin differ\n")) << binary;
    }
}

TEST_F(GitChangesTest, DiffOfStagedAndChangedAgain)
{
    const fs::path repo = make_repo("r");
    // Leaves three versions of one file: "base" in HEAD, "staged" in the index and "worktree" on
    // disk.
    sh("echo staged > base.txt && git add base.txt && echo worktree > base.txt", repo);
    // HEAD against the index, so "worktree" has no part in it; the second diff compares the index
    // with the disk.
    const std::string staged = diff(repo.string(), "base.txt", true, false);
    EXPECT_NE(staged.find("-base\n+staged\n"), std::string::npos) << staged;
    const std::string work = diff(repo.string(), "base.txt", false, false);
    EXPECT_NE(work.find("-staged\n+worktree\n"), std::string::npos) << work;
}

TEST_F(GitChangesTest, LongDiffEndsWithTheNote)
{
    const fs::path repo = make_repo("r");
    std::string big;
    // Each line has 23 bytes besides its number, so the file passes 575,000 bytes and its diff is
    // sure to exceed the 400,000 that are kept.
    for (int i = 0; i < 25000; ++i)
        big += "line " + std::to_string(i) + " of the long file\n";
    write_file(repo / "base.txt", big);
    for (const std::string& root : {repo.string(), over_ssh(repo)}) {
        SCOPED_TRACE(root);
        const std::string text = diff(root, "base.txt", false, false);
        EXPECT_TRUE(text.ends_with("\n… дифф обрезан"));
        // The note comes on top of the 400,000 bytes. Its length is taken from the string because
        // its letters need more than one byte each.
        EXPECT_EQ(text.size(), 400000 + std::string("\n… дифф обрезан").size());
    }
}

TEST_F(GitChangesTest, FilesActions)
{
    const fs::path repo = make_repo("r");
    wrap_git(dir_ / "runs");
    // An unknown action is turned down before git starts, so the wrapper's log stays empty.
    EXPECT_EQ(fails("git_files", {{"repo", repo.string()}, {"action", "reset"}, {"paths", {"base.txt"}}}),
              "неизвестное действие reset");
    EXPECT_EQ(line_count(dir_ / "runs"), 0u);

    write_file(repo / "base.txt", "edited\n");
    write_file(repo / "u.txt", "u");
    // Staging takes only what is in paths: u.txt, listed as untracked, is neither staged nor
    // removed.
    ok("git_files", {{"repo", repo.string()}, {"action", "stage"}, {"paths", {"base.txt"}}, {"untracked", {"u.txt"}}});
    EXPECT_TRUE(fs::exists(repo / "u.txt"));
    EXPECT_EQ(sh("git diff --cached --name-only", repo), "base.txt\n");
    ok("git_files", {{"repo", repo.string()}, {"action", "unstage"}, {"paths", {"base.txt"}}});
    EXPECT_EQ(sh("git diff --cached --name-only", repo), "");
    // Earlier calls have already added lines to the log, so the next check compares against this
    // count instead of zero.
    const std::size_t before = line_count(dir_ / "runs");
    // With no tracked paths, discarding removes the untracked file directly and git isn't run at
    // all.
    ok("git_files", {{"repo", repo.string()}, {"action", "discard"}, {"paths", Json::array()}, {"untracked", {"u.txt"}}});
    EXPECT_EQ(line_count(dir_ / "runs"), before);
    EXPECT_FALSE(fs::exists(repo / "u.txt"));
    // The edit was unstaged above, so the index holds the committed text again and the file
    // returns to "base".
    ok("git_files", {{"repo", repo.string()}, {"action", "discard"}, {"paths", {"base.txt"}}});
    EXPECT_EQ(read_file(repo / "base.txt"), "base\n");
}

// Hands discard eight untracked entries, of which only "pointer" and "gone.txt" may be removed.
// The others leave the repository (by "..", by an absolute path, or through a symlinked folder),
// name a folder, or don't exist. They are skipped without an error, so the call still succeeds.
TEST_F(GitChangesTest, LocalDiscardStaysInsideTheRepository)
{
    const fs::path repo = make_repo("r");
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    write_file(dir_ / "x", "keep");
    write_file(outside / "x", "keep");
    fs::create_directory_symlink(outside, repo / "link");
    fs::create_directories(repo / "folder/inner");
    write_file(repo / "folder/inner/f", "keep");
    // "sub" has to exist for "sub/../../x" to lead to the outer x on disk; otherwise the file
    // would survive merely because the path doesn't resolve.
    fs::create_directories(repo / "sub");
    fs::create_symlink(dir_ / "x", repo / "pointer");
    write_file(repo / "gone.txt", "g");
    ok("git_files", {{"repo", repo.string()},
                     {"action", "discard"},
                     {"paths", Json::array()},
                     {"untracked", {"../x", (dir_ / "x").string(), "sub/../../x", "link/x", "folder", "missing",
                                    "pointer", "gone.txt"}}});
    EXPECT_EQ(read_file(dir_ / "x"), "keep");
    EXPECT_EQ(read_file(outside / "x"), "keep");
    EXPECT_EQ(read_file(repo / "folder/inner/f"), "keep");
    // The link itself goes, never what it points at.
    EXPECT_FALSE(fs::is_symlink(repo / "pointer"));
    EXPECT_FALSE(fs::exists(repo / "gone.txt"));
}

TEST_F(GitChangesTest, RemoteDiscardDropsEscapingPaths)
{
    const fs::path repo = make_repo("r");
    write_file(dir_ / "x", "keep");
    // With "a" in place, "a/../b" really names the file b. It stays inside the repository and is
    // still dropped, so over ssh a ".." is enough to skip an entry.
    fs::create_directories(repo / "a");
    write_file(repo / "b", "keep");
    write_file(repo / "u1.txt", "u");
    write_file(repo / "a/u2.txt", "u");
    ok("git_files", {{"repo", over_ssh(repo)},
                     {"action", "discard"},
                     {"paths", Json::array()},
                     {"untracked", {(dir_ / "x").string(), "a/../b", "u1.txt", "a/u2.txt"}}});
    EXPECT_EQ(read_file(dir_ / "x"), "keep");
    EXPECT_EQ(read_file(repo / "b"), "keep");
    EXPECT_FALSE(fs::exists(repo / "u1.txt"));
    EXPECT_FALSE(fs::exists(repo / "a/u2.txt"));

    // A folder missing on the server is an error, unlike a skipped entry, and the message says
    // that the removal failed there.
    const std::string failed = fails("git_files", {{"repo", over_ssh(dir_ / "missing")},
                                                   {"action", "discard"},
                                                   {"paths", Json::array()},
                                                   {"untracked", {"u.txt"}}});
    EXPECT_TRUE(failed.starts_with("не удалось удалить на сервере: ")) << failed;
}

TEST_F(GitChangesTest, CommitTrimsTheMessage)
{
    const fs::path repo = make_repo("r");
    // A message of blanks only is empty once trimmed and is refused, even with all set.
    EXPECT_EQ(fails("git_commit", {{"repo", repo.string()}, {"message", "   "}, {"all", true}}),
              "напишите сообщение коммита");
    sh("echo 2 > base.txt && git add base.txt", repo);
    // The answer is the short hash of the new commit. In the raw commit object a blank line parts
    // the header from the message, hence the expected "\n\nFix\n".
    const Json hash = ok("git_commit", {{"repo", repo.string()}, {"message", "\n\nFix\n\n"}, {"all", false}});
    EXPECT_EQ(hash, std::string(text::trim(sh("git rev-parse --short HEAD", repo))));
    EXPECT_TRUE(sh("git cat-file commit HEAD", repo).ends_with("\n\nFix\n"));

    // With all set, the edit is committed without being staged first. The next commit then has
    // nothing to record and must fail.
    write_file(repo / "base.txt", "3\n");
    ok("git_commit", {{"repo", repo.string()}, {"message", "all"}, {"all", true}});
    EXPECT_EQ(sh("git status --porcelain", repo), "");
    EXPECT_FALSE(fails("git_commit", {{"repo", repo.string()}, {"message", "nothing"}, {"all", false}}).empty());
}

// git reads each argument only up to a NUL: "a\0b" would make branch "a" and "first\0second"
// commit "first". The commands refuse such texts before anything runs, and the runner under
// them refuses any argument with a NUL, locally and over ssh alike.
TEST_F(GitChangesTest, ANulInABranchNameOrAMessageChangesNothing)
{
    using namespace std::string_literals;
    const fs::path repo = make_repo("r");
    // The identity goes into the repository's own config, so a commit over ssh couldn't fail
    // merely for want of one and hide a missing NUL check.
    sh("git config user.name Tester && git config user.email tester@example.com", repo);
    // Each round gets its own log: the git checks that end the first round can write to its log,
    // and the second round needs one that doesn't exist yet.
    int round = 0;
    for (const std::string& where : {repo.string(), over_ssh(repo)}) {
        SCOPED_TRACE(where);
        // Every local git from here to the checks below is counted.
        const fs::path log = dir_ / ("git-runs-" + std::to_string(++round) + ".log");
        wrap_git(log);
        write_file(repo / "base.txt", "changed\n");
        // The s suffix keeps the bytes after the NUL; a plain literal would turn into the valid
        // name "a".
        EXPECT_EQ(fails("git_switch", {{"repo", where}, {"name", "a\0b"s}, {"create", true}}),
                  "в имени ветки не может быть нулевого символа");
        EXPECT_EQ(fails("git_commit", {{"repo", where}, {"message", "first\0second"s}, {"all", true}}),
                  "в сообщении коммита не может быть нулевого символа");
        // These arguments go straight to the runner, past the commands' own checks, so its refusal
        // is tested by itself.
        struct Row {
            const char* name;
            std::vector<std::string> args;
        };
        // The last row has its NUL in an option before the subcommand, so checking only names and
        // messages wouldn't be enough.
        const Row rows[] = {
            {"branch", {"switch", "-c", "a\0b"s}},
            {"message", {"commit", "-a", "-m", "first\0second"s}},
            {"option", {"-c", "core.hooksPath=/dev/null\0x"s, "commit", "-a", "-m", "m"}},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            auto ran = workspace::run_git(where, row.args);
            ASSERT_FALSE(ran) << *ran;
            EXPECT_EQ(ran.error().message, "git не запущен: нулевой символ в аргументе");
        }
        // Must come before the checks below, which run git themselves and could create the log.
        EXPECT_FALSE(fs::exists(log)) << read_file(log);
        // No branch, no commit, nothing staged.
        EXPECT_EQ(sh("git branch --list a", repo), "");
        // One commit is the "base" that make_repo made. The edit to base.txt stays on disk, and
        // the empty diff below shows it was never staged.
        EXPECT_EQ(sh("git rev-list --count HEAD", repo), "1\n");
        EXPECT_EQ(sh("git diff --cached --name-only", repo), "");
    }
}

// git says why a commit has nothing to do on its standard output, not on stderr.
TEST_F(GitChangesTest, CommitWithNothingToCommitSaysWhy)
{
    const fs::path repo = make_repo("r");
    // The far login has no identity of its own, and git asks for one first.
    sh("git config user.name Tester && git config user.email tester@example.com", repo);
    // The untracked file decides git's wording; in a clean tree it would say "working tree clean"
    // instead.
    write_file(repo / "untracked.txt", "new\n");
    for (const std::string& where : {repo.string(), over_ssh(repo)}) {
        SCOPED_TRACE(where);
        const std::string failed = fails("git_commit", {{"repo", where}, {"message", "m"}, {"all", false}});
        EXPECT_NE(failed.find("nothing added to commit but untracked files present"), std::string::npos) << failed;
    }
}

TEST_F(GitChangesTest, FirstPushSetsTheUpstream)
{
    const fs::path repo = make_repo("r");
    // main gets an upstream here, but topic starts from the local main and has none, which is the
    // state of a first push.
    sh("git init -q --bare ../origin.git && git remote add origin ../origin.git && git push -q -u origin main"
       " && git checkout -qb topic && git commit -q --allow-empty -m topic",
       repo);
    wrap_git(dir_ / "runs");
    ok("git_push", {{"repo", repo.string()}});
    // The wrapper logs the arguments joined by blanks. Searching for the end of the line leaves
    // room for options in front of "push".
    EXPECT_NE(read_file(dir_ / "runs").find("push -u origin topic\n"), std::string::npos) << read_file(dir_ / "runs");
    EXPECT_EQ(ok("git_status", {{"root", repo.string()}})["upstream"], "origin/topic");

    // Someone else moved topic on: a plain push is refused with git's own text.
    const fs::path other = dir_ / "other";
    // The clone pushes "theirs" to topic, and "ours" is then added on the same parent, so the
    // histories diverge and the push can't fast-forward.
    sh("git clone -q -b topic origin.git other && cd other && git commit -q --allow-empty -m theirs && git push -q",
       dir_.path());
    sh("git commit -q --allow-empty -m ours", repo);
    const std::string refused = fails("git_push", {{"repo", repo.string()}});
    EXPECT_NE(refused.find("rejected"), std::string::npos) << refused;
}

}  // namespace
}  // namespace kavra::test
