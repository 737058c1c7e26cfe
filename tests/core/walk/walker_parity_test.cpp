/*
 * Checks walk_files against the ripgrep binary on one prepared tree, then against fixed lists, so
 * a wrong rule shows up both as a difference and by name. The fixture builds the tree and points
 * the git and ripgrep settings at its own temporary folder before each test. Paths are mostly
 * compared as sets, through walked and lines_of; order has its own test.
 */
#include "core/walk/walker.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kavra::walk {
namespace {

namespace fs = std::filesystem;
using kavra::test::ScopedEnv;
using kavra::test::TempDir;
using kavra::test::write_file;

// Collects the command's standard output and drops its exit status. A pipe that fails to open
// gives an empty string, so callers must treat empty output as a possible failure.
std::string shell_output(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Wraps a path for the shell. A single quote cannot be escaped inside single quotes, so the string
// is closed, an escaped quote added and the string reopened: it's becomes 'it'\''s'.
std::string quoted(const fs::path& path)
{
    std::string out = "'";
    for (char c : path.string()) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Empty lines are skipped and a last line without a line feed still counts: "a\n\nb" gives a and
// b. Duplicates collapse and the original order is lost.
std::set<std::string> lines_of(const std::string& text)
{
    std::set<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        if (nl > pos)
            out.insert(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

std::set<std::string> walked(const fs::path& root, const WalkSettings& settings = {})
{
    std::set<std::string> out;
    walk_files(root, settings, [&](const WalkEntry& entry) {
        out.insert(std::string(entry.relative));
        return WalkStep::go_on;
    });
    return out;
}

// A tree outside git holding a git work tree, with every kind of ignore file, hidden entries,
// links and a FIFO.
class WalkerParity : public ::testing::Test {
protected:
    // Must stay the first member: the paths and environment overrides below are built from it, and
    // members are initialised in declaration order.
    TempDir dir;
    fs::path ws = dir.path() / "ws";
    fs::path repo = ws / "repo";
    // HOME and XDG_CONFIG_HOME lead git and ripgrep to the fixture's global settings, and the next
    // two overrides shut out a ripgrep config file and git's system-wide one. Without them the
    // results would depend on the machine.
    ScopedEnv home{"HOME", (dir.path() / "home").string()};
    ScopedEnv xdg{"XDG_CONFIG_HOME", (dir.path() / "xdg").string()};
    ScopedEnv rg_config{"RIPGREP_CONFIG_PATH", std::nullopt};
    ScopedEnv git_config{"GIT_CONFIG_NOSYSTEM", "1"};

    void touch(const fs::path& rel, const std::string& text = "x\n") { write_file(ws / rel, text); }

    void SetUp() override
    {
        fs::create_directories(dir.path() / "home");
        fs::create_directories(dir.path() / "xdg");
        write_file(dir.path() / "home/.gitconfig", "[user]\n\tname = t\n[core]\n\texcludesFile = ~/global-ignore\n");
        write_file(dir.path() / "home/global-ignore", "*.swp\nglobalonly/\n");
        // Outside git: only .ignore counts, .gitignore does not.
        touch(".ignore", "*.tmp\n");
        touch(".gitignore", "*.txt\n");
        touch("a.txt");
        touch("b.tmp");
        touch("loose/c.tmp");
        touch("loose/d.txt");
        touch("loose/e.swp");
        // Runs before anything is written under repo, so the exclude file written below replaces
        // the one git may create from its template.
        ASSERT_EQ(std::system(("git init -q " + quoted(repo)).c_str()), 0);
        // "!build/keep.c" has no effect because its parent folder is already ignored by "/build"
        // and is not entered. "out/" drops out/z.c but leaves the plain file src/out.
        touch("repo/.gitignore",
              "*.log\n!keep.log\n/build\n!build/keep.c\nout/\n**/tmp\n\\#notes\ntrailing.txt   \n");
        // A .ignore file outranks .gitignore, so "!rescued.log" brings back a file that "*.log"
        // had dropped.
        touch("repo/.ignore", "!rescued.log\ndot-ignored.txt\n");
        touch("repo/.git/info/exclude", "excluded.txt\n");
        for (const char* name :
             {"a.log", "keep.log", "rescued.log", "build/x.c", "build/keep.c", "src/build/y.c", "out/z.c", "src/out",
              "src/tmp/t.c", "tmp.c", "#notes", "notes", "trailing.txt", "dot-ignored.txt", "excluded.txt", "a.swp",
              "globalonly/g.txt", "src/main.rs", "src/a.gen", "src/important.gen", "src/deep/x.gen", "src/deep/y.rs",
              ".hidden/h.txt", ".env", "src/.secret"})
            touch(fs::path("repo") / name);
        touch("repo/src/.gitignore", "*.gen\n!important.gen\n");
        fs::create_symlink(repo / "src/main.rs", repo / "link-file");
        fs::create_directory_symlink(repo / "src", repo / "link-dir");
        fs::create_symlink(repo / "nowhere", repo / "dangling");
        ASSERT_EQ(::mkfifo((repo / "fifo").c_str(), 0600), 0);
    }

    std::set<std::string> rg_files(const fs::path& root)
    {
        return lines_of(shell_output("cd " + quoted(root) + " && rg --files 2>/dev/null"));
    }
};

TEST_F(WalkerParity, YieldsTheFilesRipgrepLists)
{
    // Roots below repo check that rules from parent folders still apply: from src/deep, x.gen is
    // dropped by the .gitignore one level up.
    for (const fs::path& root : {ws, repo, repo / "src", repo / "src/deep", ws / "loose"}) {
        SCOPED_TRACE(root.string());
        auto ours = walked(root);
        auto theirs = rg_files(root);
        // The command hides ripgrep's error output, so a missing binary would look like an empty
        // list. This check makes that case fail clearly.
        EXPECT_FALSE(theirs.empty());
        EXPECT_EQ(ours, theirs);
    }
}

TEST_F(WalkerParity, KeepsTheRulesItIsToldAbout)
{
    auto files = walked(repo);
    for (const char* kept : {"keep.log", "rescued.log", "src/build/y.c", "src/out", "tmp.c", "notes", "src/important.gen"})
        EXPECT_TRUE(files.contains(kept)) << kept;
    for (const char* left_out : {"a.log", "build/keep.c", "out/z.c", "src/tmp/t.c", "#notes", "trailing.txt",
                                 "dot-ignored.txt", "excluded.txt", "a.swp", "globalonly/g.txt", "src/a.gen",
                                 ".env", "link-file", "link-dir/main.rs", "dangling", "fifo"})
        EXPECT_FALSE(files.contains(left_out)) << left_out;
}

TEST_F(WalkerParity, WalksInByteOrderDepthFirstAndStopsWhenAsked)
{
    std::vector<std::string> order;
    walk_files(repo, {}, [&](const WalkEntry& entry) {
        order.emplace_back(entry.relative);
        EXPECT_EQ(entry.path, (repo / std::string(entry.relative)).string());
        return WalkStep::go_on;
    });
    // Depth first: a folder's files come at the folder's place among its siblings.
    std::vector<std::string> expected(order);
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
        // Ranking the slash below every other byte compares paths component by component: "a/x"
        // comes before "a-b", though '-' is a smaller byte than '/'. The unsigned cast puts bytes
        // above 127 after ASCII where char is signed, and the added one keeps rank 0 for the
        // slash.
        auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [&](char x, char y) { return rank(x) < rank(y); });
    });
    EXPECT_EQ(order, expected);

    std::size_t seen = 0;
    // The second call returns stop, so a count above 2 would mean the walker went on after being
    // told to end.
    walk_files(repo, {}, [&](const WalkEntry&) { return ++seen == 2 ? WalkStep::stop : WalkStep::go_on; });
    EXPECT_EQ(seen, 2u);
}

TEST_F(WalkerParity, SettingsChangeWhatIsYielded)
{
    WalkSettings shallow;
    shallow.max_depth = 1;
    for (const auto& path : walked(repo, shallow))
        EXPECT_EQ(path.find('/'), std::string::npos) << path;

    WalkSettings unsorted;
    unsorted.sorted = false;
    // Both sides are sets, so this shows that turning sorting off changes the order at most, not
    // which files are yielded.
    EXPECT_EQ(walked(repo, unsorted), walked(repo));

    WalkSettings everything;
    everything.skip_hidden = false;
    everything.use_ignore_files = false;
    // Turning off both filters brings back hidden and ignored files, but links and the FIFO stay
    // out because they are not regular files.
    auto all = walked(repo, everything);
    EXPECT_TRUE(all.contains(".env"));
    EXPECT_TRUE(all.contains("a.log"));
    EXPECT_FALSE(all.contains("fifo"));
    EXPECT_FALSE(all.contains("link-file"));

    // A root that is a file is yielded as it is, ignored or not.
    std::vector<std::string> single;
    walk_files(repo / "a.log", {}, [&](const WalkEntry& entry) {
        single.emplace_back(entry.path);
        return WalkStep::go_on;
    });
    EXPECT_EQ(single, std::vector<std::string>{(repo / "a.log").string()});
    // A FIFO or a missing path as the root yields nothing, and the walk simply returns.
    EXPECT_TRUE(walked(repo / "fifo").empty());
    EXPECT_TRUE(walked(repo / "missing").empty());
}

}  // namespace
}  // namespace kavra::walk
