/*
 * Checks how history and branches are read: the cut for long output, the parser of ref
 * decorations, and the log, show, branches and switch commands. The first two are called directly
 * on strings, while the commands run against real repositories. Where times matter they are set by
 * hand, since commits made within the same second can't be told apart by date. Some answers are
 * also compared as raw text, because the panel depends on the order of the keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.hpp"
#include "git_fixture.hpp"
#include "workspace/git/git_history.hpp"
#include "workspace/git/git_run.hpp"

namespace kavra::test {
namespace {

TEST(GitTextCut, CutsAtACharacterBoundaryWithTheNote)
{
    const std::string note = "\n… дифф обрезан";
    // Exactly 400,000 bytes pass unchanged; the note appears only when something was cut off.
    EXPECT_EQ(workspace::cut_git_text(std::string(400000, 'a')), std::string(400000, 'a'));
    EXPECT_EQ(workspace::cut_git_text(std::string(400001, 'a')), std::string(400000, 'a') + note);
    // The 400,000th byte opens a two-byte "я": the character goes whole.
    const std::string straddling = std::string(399999, 'a') + "я" + "b";
    // The input has 399,999 + 2 + 1 = 400,002 bytes. A cut at 400,000 would leave half of the "я"
    // and broken UTF-8, so the result is one byte shorter.
    EXPECT_EQ(workspace::cut_git_text(straddling), std::string(399999, 'a') + note);
}

TEST(GitRefsParse, NamesTagsAndHead)
{
    // "HEAD -> main" gives two things, the name "main" and the head flag, and the "tag: " prefix
    // becomes "метка ".
    auto refs = workspace::parse_git_refs("HEAD -> main, origin/main, tag: v1");
    EXPECT_EQ(refs.refs, (std::vector<std::string>{"main", "origin/main", "метка v1"}));
    EXPECT_TRUE(refs.head);
    // A bare HEAD, as git prints it when detached, sets the flag but is no ref of its own.
    refs = workspace::parse_git_refs("HEAD");
    EXPECT_TRUE(refs.refs.empty());
    EXPECT_TRUE(refs.head);
    refs = workspace::parse_git_refs("");
    EXPECT_TRUE(refs.refs.empty());
    EXPECT_FALSE(refs.head);
}

class GitHistoryTest : public GitFixture {};

TEST_F(GitHistoryTest, LogLimitIsBounded)
{
    // With no commit yet, git log itself fails; the command answers with an empty list instead.
    const fs::path repo = make_repo("r", false);
    EXPECT_EQ(ok("git_log", {{"repo", repo.string()}}), Json::array());
    // One fast-import stream makes 600 commits far faster than 600 runs of git commit. Each is a
    // second younger than the one before, the last at 1700000600. The import moves only the
    // branch, so the reset brings the index and folder in line.
    sh("for i in $(seq 1 600); do printf 'commit refs/heads/main\\ncommitter A U <a@x.test> %d +0000\\ndata 2\\nc\\n\\n'"
       " $((1700000000 + i)); done | git fast-import --quiet && git reset -q --hard",
       repo);
    struct Row {
        const char* name;
        Json limit;
        std::size_t count;
    };
    // 0 is raised to 1, 10000 is lowered to 500, and a missing limit means 100. The 600 commits
    // are more than the cap, so the cap and not the history ends the list. A null limit here
    // stands for leaving the key out.
    for (const Row& row : {Row{"zero", 0, 1}, Row{"far too many", 10000, 500}, Row{"absent", nullptr, 100}}) {
        SCOPED_TRACE(row.name);
        Json args = {{"repo", repo.string()}};
        if (!row.limit.is_null())
            args["limit"] = row.limit;
        EXPECT_EQ(ok("git_log", args).size(), row.count);
    }
    Json newest = ok("git_log", {{"repo", repo.string()}, {"limit", 1}})[0];
    EXPECT_EQ(newest["time"], 1700000600);
    EXPECT_EQ(newest["subject"], "c");
}

TEST_F(GitHistoryTest, LogReadsParentsAndDecorations)
{
    // Builds base, then "side" and "main" both on top of it, then their merge: four commits.
    const fs::path repo = make_repo("r");
    sh("git init -q --bare ../origin.git && git remote add origin ../origin.git && git checkout -qb side"
       " && git commit -q --allow-empty -m side && git checkout -q main && git commit -q --allow-empty -m main"
       " && git merge -q --no-edit side && git tag v1 && git push -q origin main",
       repo);
    Outcome outcome = call("git_log", {{"repo", repo.string()}});
    ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
    const Json log = *outcome.result;
    // Only the first and last entries are checked by position: "side" and "main" may share a
    // second, so their order isn't certain.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]["parents"].size(), 2u);
    // git's own order: the branch, tags, then remote-tracking names.
    EXPECT_EQ(log[0]["refs"], Json::array({"main", "метка v1", "origin/main"}));
    EXPECT_EQ(log[0]["head"], true);
    EXPECT_EQ(log[0]["subject"], "Merge branch 'side'");
    EXPECT_EQ(log[0]["author"], "A U");
    EXPECT_EQ(log[3]["parents"], Json::array());
    EXPECT_EQ(log[3]["subject"], "base");
    // Key order as the panel reads it.
    ASSERT_TRUE(outcome.text);
    EXPECT_TRUE(outcome.text->starts_with("[{\"hash\":\"" + log[0]["hash"].get<std::string>() + "\",\"parents\":["))
        << *outcome.text;

    // Detached on a commit that no name points at: HEAD alone, which adds no ref.
    sh("git checkout -q --detach HEAD~1", repo);
    // Counts over the whole log, so a second commit marked as head would show up too.
    std::size_t heads = 0;
    for (const Json& commit : ok("git_log", {{"repo", repo.string()}}))
        if (commit["head"] == true) {
            ++heads;
            // HEAD~1 follows the first parent, the branch that was merged into, so this is "main"
            // and not "side".
            EXPECT_EQ(commit["subject"], "main");
            EXPECT_EQ(commit["refs"], Json::array());
        }
    EXPECT_EQ(heads, 1u);
}

TEST_F(GitHistoryTest, ShowChecksTheHashBeforeGitRuns)
{
    const fs::path repo = make_repo("r");
    sh("printf 'Fix it\\n\\nBody line\\n' > msg && echo 2 > base.txt && git commit -q -a -F msg", repo);
    const std::string hash(text::trim(sh("git rev-parse HEAD", repo)));
    wrap_git(dir_ / "runs");
    // Six digits are too few, 41 too many, and the last two hold a character that isn't
    // hexadecimal. Seven and forty are accepted below.
    for (const std::string& bad : std::vector<std::string>{"abcdef", std::string(41, 'a'), "abcdefg", "abc def1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(fails("git_show", {{"repo", repo.string()}, {"hash", bad}}), "неверный коммит");
    }
    EXPECT_EQ(line_count(dir_ / "runs"), 0u);

    const std::string text = ok("git_show", {{"repo", repo.string()}, {"hash", hash.substr(0, 40)}});
    // Copies the first six lines out of the text. If a newline were missing, end would be npos and
    // end + 1 would wrap to 0, so nothing is removed and the loop stays within the text.
    const auto lines = [&] {
        std::vector<std::string> out;
        std::string_view rest = text;
        for (int i = 0; i < 6; ++i) {
            const auto end = rest.find('\n');
            out.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end + 1);
        }
        return out;
    }();
    EXPECT_EQ(lines[0], hash.substr(0, 40));
    EXPECT_EQ(lines[1], "Автор: A U <a@x.test>");
    // The date depends on when the test runs, so only its label is compared.
    EXPECT_TRUE(lines[2].starts_with("Дата:  ")) << lines[2];
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "Fix it");
    EXPECT_EQ(lines[5], "");
    EXPECT_NE(text.find("diff --git a/base.txt b/base.txt"), std::string::npos);
    // Seven zeros are well formed, so this one does reach git, and git's own error comes back.
    EXPECT_EQ(fails("git_show", {{"repo", repo.string()}, {"hash", "0000000"}}).substr(0, 6), "fatal:");
}

TEST_F(GitHistoryTest, BranchesNewestFirst)
{
    const fs::path repo = make_repo("r");
    // Only the committer date is set, and 2030-01-01 UTC is the 1893456000 expected below. "old"
    // stays on the base commit and is never pushed, so it has no upstream.
    sh("git init -q --bare ../origin.git && git remote add origin ../origin.git && git push -q -u origin main"
       " && git branch old && GIT_COMMITTER_DATE='2030-01-01T00:00:00Z' git commit -q --allow-empty -m later",
       repo);
    Outcome outcome = call("git_branches", {{"repo", repo.string()}});
    ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
    const Json branches = *outcome.result;
    // Two, not three: the remote-tracking origin/main isn't listed as a branch.
    ASSERT_EQ(branches.size(), 2u);
    EXPECT_EQ(branches[0], (Json{{"name", "main"}, {"current", true}, {"upstream", "origin/main"}, {"updated", 1893456000}}));
    EXPECT_EQ(branches[1]["name"], "old");
    EXPECT_EQ(branches[1]["current"], false);
    EXPECT_EQ(branches[1]["upstream"], nullptr);
    ASSERT_TRUE(outcome.text);
    EXPECT_TRUE(outcome.text->starts_with("[{\"name\":\"main\",\"current\":true,\"upstream\":\"origin/main\",\"updated\":"));
}

TEST_F(GitHistoryTest, SwitchRefusesBadNamesAndADirtyTree)
{
    const fs::path repo = make_repo("r");
    sh("git branch feature", repo);
    const auto head = [&] { return std::string(text::trim(sh("git rev-parse --abbrev-ref HEAD", repo))); };
    // A blank or tab inside, a leading dash that git would take for an option, and a name that is
    // empty once trimmed.
    for (const char* bad : {"a b", "-x", "  ", "a\tb"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(fails("git_switch", {{"repo", repo.string()}, {"name", bad}, {"create", false}}),
                  "неверное имя ветки");
    }
    // Blanks around a name are trimmed, not refused, and success answers null.
    EXPECT_EQ(ok("git_switch", {{"repo", repo.string()}, {"name", " feature "}, {"create", false}}), nullptr);
    EXPECT_EQ(head(), "feature");

    // An untracked file doesn't make the tree dirty, so the switch goes through.
    write_file(repo / "untracked.txt", "u");
    EXPECT_EQ(ok("git_switch", {{"repo", repo.string()}, {"name", "main"}, {"create", false}}), nullptr);
    EXPECT_EQ(head(), "main");

    // A change to a tracked file blocks a switch to an existing branch and leaves HEAD where it
    // was. Creating a branch is allowed, since it starts at the current commit and the edit comes
    // along untouched.
    write_file(repo / "base.txt", "changed\n");
    EXPECT_EQ(fails("git_switch", {{"repo", repo.string()}, {"name", "feature"}, {"create", false}}),
              "Есть незакоммиченные изменения — сделайте коммит или верните их, потом переключайтесь");
    EXPECT_EQ(head(), "main");
    EXPECT_EQ(ok("git_switch", {{"repo", repo.string()}, {"name", "fresh"}, {"create", true}}), nullptr);
    EXPECT_EQ(head(), "fresh");
    EXPECT_EQ(read_file(repo / "base.txt"), "changed\n");
    EXPECT_FALSE(fails("git_switch", {{"repo", repo.string()}, {"name", "missing"}, {"create", false}}).empty());
}

}  // namespace
}  // namespace kavra::test
