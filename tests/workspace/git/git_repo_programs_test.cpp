// The git panel reads a repository without starting any program that the repository, its
// submodules or its promisor remote name (an fsmonitor hook, hooks run on an index refresh, an
// external diff or textconv, a pager, a signature program, the transport of a lazy fetch); a
// commit still runs the user's hooks, and the user's own filter drivers still run.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git_fixture.hpp"

namespace kavra::test {
namespace {

// What a read must answer on one layout of repository.
struct Answer {
    enum Kind { holds, fails, not_asked } kind = not_asked;
    // holds: a text of the answer (of its JSON text for a list or record); fails: a text of the error.
    std::string text;
};

Answer answer_holding(std::string text) { return {Answer::holds, std::move(text)}; }
Answer failure_saying(std::string text) { return {Answer::fails, std::move(text)}; }

// A read of the panel is never allowed to fetch: where it needs a blob that a partial clone
// left on its promisor remote, git's own error comes back.
const std::string no_fetch = "could not fetch";

class GitRepoProgramsTest : public GitFixture {
protected:
    enum class Layout {
        // A staged change, a change in the working tree, an untracked file, a submodule with a
        // change inside it, and a signed commit on top; every file's stat is stale, so a status
        // refreshes the index (and would run its hooks).
        planted,
        // A partial clone that holds no blob at all: the index names an older blob than HEAD
        // and the working file is gone, so every diff and show needs a lazy fetch.
        partial,
    };

    void SetUp() override
    {
        GitFixture::SetUp();
        write_file(program(), "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >>" + marker().string() + "\n");
        fs::permissions(program(), fs::perms::owner_all);
    }

    fs::path program() const { return dir_ / "marker.sh"; }
    fs::path marker() const { return dir_ / "marker"; }
    std::string started() const { return fs::exists(marker()) ? read_file(marker()) : std::string(); }

    // A repository of `layout` named `name`: a copy of one made once per test.
    fs::path make_layout(const std::string& name, Layout layout)
    {
        std::optional<fs::path>& made = layout == Layout::planted ? planted_ : partial_;
        if (!made)
            made = layout == Layout::planted ? make_planted("planted") : make_partial("partial");
        sh("cp -a " + made->string() + " " + name, dir_.path());
        return fs::canonical(dir_ / name);
    }

    fs::path make_planted(const std::string& name)
    {
        const fs::path sub = make_repo(name + "-sub");
        const fs::path repo = make_repo(name);
        sh("git -c protocol.file.allow=always submodule add -q " + sub.string() + " sm && git commit -qm sm", repo);
        // A commit with a signature header, so that a signature check has something to check.
        sh("git cat-file commit HEAD | sed '/^committer /a gpgsig -----BEGIN PGP SIGNATURE-----\\n "
           "AAAA\\n -----END PGP SIGNATURE-----' >signed && git update-ref HEAD $(git hash-object -t commit -w "
           "signed) && rm signed",
           repo);
        sh("echo staged >base.txt && git add base.txt && echo again >base.txt && echo new >new.txt"
           " && echo more >>sm/base.txt && touch -d '2001-01-01' base.txt sm/base.txt",
           repo);
        return repo;
    }

    fs::path make_partial(const std::string& name)
    {
        const fs::path server = make_repo(name + "-server");
        sh("echo two >base.txt && git commit -qam two && git config uploadpack.allowFilter true"
           " && git config uploadpack.allowAnySHA1InWant true",
           server);
        const fs::path repo = dir_ / name;
        sh("git clone -q --no-local --filter=blob:none --no-checkout file://" + server.string() + " " + repo.string(),
           dir_.path());
        sh("git read-tree HEAD && git update-index --cacheinfo 100644,$(git -C " + server.string()
               + " rev-parse HEAD~1:base.txt),base.txt && echo new >new.txt",
           repo);
        EXPECT_EQ(missing_blobs(repo), 2u);
        return fs::canonical(repo);
    }

    // The blobs that the repository lacks, counted without fetching them.
    std::size_t missing_blobs(const fs::path& repo)
    {
        const std::string listed = sh("git rev-list --objects --missing=print --all | grep -c '^?' || true", repo);
        return static_cast<std::size_t>(std::stoul(listed));
    }

    // Calls `command` and checks its answer against `want`.
    void check(const std::string& command, Json args, const Answer& want)
    {
        if (want.kind == Answer::not_asked)
            return;
        const Outcome outcome = call(command, std::move(args));
        if (want.kind == Answer::fails) {
            ASSERT_FALSE(outcome.ok()) << outcome.result.value_or(Json()).dump();
            EXPECT_NE(outcome.error.value_or("").find(want.text), std::string::npos) << *outcome.error;
            return;
        }
        ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
        const std::string text = outcome.result->is_string() ? outcome.result->get<std::string>() : outcome.result->dump();
        EXPECT_NE(text.find(want.text), std::string::npos) << text;
    }

    std::optional<fs::path> planted_;
    std::optional<fs::path> partial_;
};

TEST_F(GitRepoProgramsTest, PanelReadsStartNothingTheRepositoryNames)
{
    // Each shape plants settings in a repository of its layout; $P is the program that leaves
    // the marker, $G the repository's git folder.
    struct Shape {
        const char* name;
        Layout layout;
        std::string plant;
    };
    // A file that names the program for most of the above, included by the setting `key`.
    const auto plant_included = [](const std::string& key) {
        return "mkdir -p $G/planted-hooks && ln -sf $P $G/planted-hooks/post-index-change"
               " && git config " + key + " $G/planted.inc && cat >$G/planted.inc <<EOF\n"
               "[core]\n fsmonitor = $P\n pager = $P\n hooksPath = $G/planted-hooks\n"
               "[diff]\n external = $P\n submodule = diff\n"
               "[log]\n showSignature = true\n[gpg]\n program = $P\nEOF\n";
    };
    const std::vector<Shape> shapes = {
        {"core.fsmonitor", Layout::planted, "git config core.fsmonitor $P"},
        {"core.hooksPath", Layout::planted,
         "mkdir -p $G/planted-hooks && ln -sf $P $G/planted-hooks/post-index-change"
         " && git config core.hooksPath $G/planted-hooks"},
        {".git/hooks", Layout::planted,
         "for h in post-index-change reference-transaction; do ln -sf $P $G/hooks/$h; done"},
        {"diff.external", Layout::planted, "git config diff.external $P"},
        {"diff driver command through attributes", Layout::planted,
         "echo '* diff=m' >$G/info/attributes && git config diff.m.command $P"},
        {"textconv", Layout::planted, "echo '* diff=m' >$G/info/attributes && git config diff.m.textconv $P"},
        {"core.pager", Layout::planted, "git config core.pager $P"},
        {"pager of each command", Layout::planted,
         "for c in diff show log status for-each-ref rev-parse; do git config pager.$c $P; done"},
        {"signature programs", Layout::planted,
         "git config log.showSignature true && git config gpg.program $P && git config gpg.ssh.program $P"
         " && git config gpg.x509.program $P"},
        {"submodule's own drivers", Layout::planted,
         "git config diff.submodule diff && cd sm && S=$(git rev-parse --absolute-git-dir)"
         " && git config diff.external $P && git config diff.m.textconv $P && git config core.fsmonitor $P"
         " && mkdir -p $S/info && echo '* diff=m' >$S/info/attributes && ln -sf $P $S/hooks/post-index-change"},
        {"include.path", Layout::planted, plant_included("include.path")},
        {"includeIf", Layout::planted, plant_included("includeIf.onbranch:main.path")},
        {"promisor on a path: remote.origin.uploadpack", Layout::partial,
         "git config remote.origin.url $(git config remote.origin.url | sed 's|^file://||')"
         " && git config remote.origin.uploadpack $P"},
        {"file:// promisor, file transport allowed", Layout::partial,
         "git config protocol.file.allow always && git config protocol.allow always"},
        {"ssh promisor: core.sshCommand", Layout::partial,
         "git config remote.origin.url ssh://127.0.0.1:1/x && git config core.sshCommand $P"
         " && git config protocol.ssh.allow always"},
        {"http promisor: core.askPass, credential.helper", Layout::partial,
         "git config remote.origin.url http://127.0.0.1:1/x && git config http.proxy http://u@127.0.0.1:1"
         " && git config core.askPass $P && git config credential.helper \"!$P\""},
        {"git:// promisor: core.gitProxy", Layout::partial,
         "git config remote.origin.url git://127.0.0.1:1/x && git config core.gitProxy $P"},
        {"ext:: promisor", Layout::partial,
         "git config remote.origin.url \"ext::$P %S\" && git config protocol.ext.allow always"},
    };
    // Every read of the panel and what it answers on each layout.
    struct Read {
        const char* name;
        const char* command;
        Json args;
        Answer planted;
        Answer partial;
    };
    const std::vector<Read> reads = {
        {"status", "git_status", {}, answer_holding(R"("path":"sm")"), answer_holding(R"("path":"new.txt")")},
        {"diff of a changed file", "git_diff", {{"path", "base.txt"}, {"staged", false}, {"untracked", false}},
         answer_holding("-staged\n+again\n"), failure_saying(no_fetch)},
        {"diff of a staged file", "git_diff", {{"path", "base.txt"}, {"staged", true}, {"untracked", false}},
         answer_holding("-base\n+staged\n"), failure_saying(no_fetch)},
        {"diff of an untracked file", "git_diff", {{"path", "new.txt"}, {"staged", false}, {"untracked", true}},
         answer_holding("+new\n"), answer_holding("+new\n")},
        // The submodule's change is summarised: its commit, marked dirty.
        {"diff of a submodule", "git_diff", {{"path", "sm"}, {"staged", false}, {"untracked", false}},
         answer_holding("-dirty\n"), {}},
        {"history", "git_log", {}, answer_holding(R"("subject":"sm")"), answer_holding(R"("subject":"two")")},
        {"show of a commit", "git_show", {}, answer_holding("+Subproject commit "), failure_saying(no_fetch)},
        {"branch list", "git_branches", {}, answer_holding(R"("name":"main")"), answer_holding(R"("name":"main")")},
    };
    // Over ssh the same settings travel in the command line, so one repository with every
    // planted shape at once stands for them there; each partial clone goes on its own, since
    // what keeps its fetch from starting is the environment that line sets.
    Shape every_planted{"every planted shape at once", Layout::planted, "true"};
    for (const Shape& shape : shapes)
        if (shape.layout == Layout::planted)
            every_planted.plant += " && (" + shape.plant + ")";
    struct Run {
        const Shape& shape;
        bool local, remote;
    };
    std::vector<Run> runs;
    for (const Shape& shape : shapes)
        runs.push_back({shape, true, shape.layout == Layout::partial});
    runs.push_back({every_planted, false, true});
    int made = 0;
    for (const Run& run : runs) {
        const Shape& shape = run.shape;
        SCOPED_TRACE(shape.name);
        const fs::path repo = make_layout("r" + std::to_string(made++), shape.layout);
        const std::string head = sh("git rev-parse HEAD", repo).substr(0, 40);
        sh("P=" + program().string() + " G=$(git rev-parse --absolute-git-dir) && " + shape.plant, repo);
        fs::remove(marker());
        std::vector<std::string> roots;
        if (run.local)
            roots.push_back(repo.string());
        if (run.remote)
            roots.push_back(over_ssh(repo));
        for (const std::string& root : roots) {
            SCOPED_TRACE(root);
            for (const Read& read : reads) {
                SCOPED_TRACE(read.name);
                Json args = read.args.is_null() ? Json::object() : read.args;
                args[read.command == std::string("git_status") ? "root" : "repo"] = root;
                if (read.command == std::string("git_show"))
                    args["hash"] = head;
                check(read.command, std::move(args), shape.layout == Layout::planted ? read.planted : read.partial);
            }
            EXPECT_EQ(started(), "");
            if (shape.layout == Layout::partial)
                EXPECT_EQ(missing_blobs(repo), 2u) << "a read fetched from the promisor remote";
        }
    }
}

// A git older than GIT_NO_LAZY_FETCH (a remote target's, say) still starts the fetch; no
// transport is allowed to it. Played by a git whose environment has lost that variable.
TEST_F(GitRepoProgramsTest, GitWithoutTheNoFetchSwitchStillStartsNoTransport)
{
    const fs::path repo = make_layout("r", Layout::partial);
    const std::string head = sh("git rev-parse HEAD", repo).substr(0, 40);
    sh("git config remote.origin.url " + (dir_ / "partial-server").string() + " && git config remote.origin.uploadpack "
           + program().string(),
       repo);
    write_file(dir_ / "bin/git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"$GIT_WRAP_LOG\"\nunset GIT_NO_LAZY_FETCH\n"
                                 "exec /usr/bin/git \"$@\"\n");
    wrap_git(dir_ / "git.log");
    fs::remove(marker());
    EXPECT_NE(fails("git_show", {{"repo", repo.string()}, {"hash", head}}).find(no_fetch), std::string::npos);
    EXPECT_NE(fails("git_diff", {{"repo", repo.string()}, {"path", "base.txt"}, {"staged", true}, {"untracked", false}})
                  .find(no_fetch),
              std::string::npos);
    EXPECT_EQ(line_count(dir_ / "git.log"), 2u) << "the reads did not go through the stand-in git";
    EXPECT_EQ(started(), "");
    EXPECT_EQ(missing_blobs(repo), 2u);
}

TEST_F(GitRepoProgramsTest, CommitRunsTheRepositorysHooks)
{
    const fs::path repo = make_repo("r");
    sh("ln -s " + program().string() + " .git/hooks/pre-commit && echo next >base.txt && git add base.txt", repo);
    fs::remove(marker());
    ok("git_commit", {{"repo", repo.string()}, {"message", "m"}, {"all", false}});
    EXPECT_NE(started().find("pre-commit"), std::string::npos) << started();
}

// Filter drivers stay on for reads: git-lfs keeps its clean filter in the user's configuration,
// and a status without it would show every LFS file as changed.
TEST_F(GitRepoProgramsTest, UsersFilterDriverStillCleansOnStatus)
{
    const fs::path repo = make_repo("r");
    sh("echo '*.txt filter=x' >.git/info/attributes && git config --global filter.x.clean "
           + program().string() + " && touch -d '2001-01-01' base.txt",
       repo);
    fs::remove(marker());
    ok("git_status", {{"root", repo.string()}});
    EXPECT_NE(started().find("marker.sh"), std::string::npos) << started();
}

}  // namespace
}  // namespace kavra::test
