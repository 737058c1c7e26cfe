// The git panel reads a repository without starting any program that the repository's own
// configuration names (an fsmonitor hook, an external diff, a textconv filter, hooks run on an
// index refresh, a signature program); a commit still runs the user's hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_fixture.hpp"

namespace kavra::test {
namespace {

class GitRepoProgramsTest : public GitFixture {
protected:
    // A repository whose settings name `marker.sh` for everything git may start, with a
    // staged change, a change in the working tree, an untracked file and a signed commit.
    fs::path make_planted_repo()
    {
        const fs::path repo = make_repo("planted");
        const fs::path program = dir_ / "marker.sh";
        write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >>" + marker().string() + "\n");
        fs::permissions(program, fs::perms::owner_all);
        const std::string p = program.string();
        // A commit with a signature header, so that a signature check has something to check.
        sh("git cat-file commit HEAD | sed '/^committer /a gpgsig -----BEGIN PGP SIGNATURE-----\\n "
           "AAAA\\n -----END PGP SIGNATURE-----' >signed && git update-ref HEAD $(git hash-object -t commit -w "
           "signed) && rm signed",
           repo);
        sh("git config core.fsmonitor " + p + " && git config diff.external " + p + " && git config diff.m.textconv "
               + p + " && git config diff.m.command " + p + " && git config log.showSignature true"
               + " && git config gpg.program " + p + " && git config core.pager " + p
               + " && echo '*.txt diff=m' >.git/info/attributes"
               + " && for h in post-index-change pre-commit; do ln -s " + p + " .git/hooks/$h; done",
           repo);
        sh("echo staged >base.txt && git add base.txt && echo again >base.txt && echo new >new.txt"
           " && touch -d '2001-01-01' base.txt",
           repo);
        fs::remove(marker());
        return repo;
    }

    fs::path marker() const { return dir_ / "marker"; }
    std::string started() const { return fs::exists(marker()) ? read_file(marker()) : std::string(); }
};

TEST_F(GitRepoProgramsTest, PanelReadsStartNothingTheRepositoryNames)
{
    const fs::path repo = make_planted_repo();
    for (const std::string& root : {repo.string(), over_ssh(repo)}) {
        SCOPED_TRACE(root);
        const Json status = ok("git_status", {{"root", root}});
        ASSERT_TRUE(status["repo"].is_string()) << status.dump();
        const std::string top = status["repo"];
        EXPECT_EQ(status["staged"].size(), 1u) << status.dump();
        const std::string work =
            ok("git_diff", {{"repo", top}, {"path", "base.txt"}, {"staged", false}, {"untracked", false}});
        EXPECT_NE(work.find("-staged\n+again\n"), std::string::npos) << work;
        const std::string staged =
            ok("git_diff", {{"repo", top}, {"path", "base.txt"}, {"staged", true}, {"untracked", false}});
        EXPECT_NE(staged.find("-base\n+staged\n"), std::string::npos) << staged;
        const std::string untracked =
            ok("git_diff", {{"repo", top}, {"path", "new.txt"}, {"staged", false}, {"untracked", true}});
        EXPECT_NE(untracked.find("+new\n"), std::string::npos) << untracked;
        const Json log = ok("git_log", {{"repo", top}});
        ASSERT_EQ(log.size(), 1u) << log.dump();
        const std::string shown = ok("git_show", {{"repo", top}, {"hash", log[0]["hash"]}});
        EXPECT_NE(shown.find("+base\n"), std::string::npos) << shown;
        EXPECT_EQ(ok("git_branches", {{"repo", top}}).size(), 1u);
        EXPECT_EQ(started(), "");
    }
    // The user's own commit keeps the repository's hooks, as git users expect.
    ok("git_commit", {{"repo", repo.string()}, {"message", "m"}, {"all", false}});
    EXPECT_NE(started().find("pre-commit"), std::string::npos) << started();
}

}  // namespace
}  // namespace kavra::test
