/*
 * Checks the path rules the guard rests on: splitting a path into components, spotting secrets
 * files and read-exempt folders, matching globs, and following symbolic links. The first tests are
 * tables of path texts and expected answers. The TempFolderTest cases build real links in a fresh
 * folder under /tmp, made in SetUp and deleted in TearDown, so they need a writable /tmp.
 * GuardFixture supplies the context; a test that needs a remote target changes a copy of it.
 */
#include "agent/guard/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "guard_fixture.hpp"

namespace kavra::guard {
namespace {

using testing::GuardFixture;

TEST(PathsTest, ComponentTexts)
{
    // Splitting is not normalizing: doubled slashes and a "." inside the path vanish, but a
    // leading "." and ".." stay, so "./a/../b" keeps four components and nobody has yet decided
    // where ".." leads. A backslash is an ordinary character.
    EXPECT_EQ(path_component_texts("/a//b/./c/"), (std::vector<std::string>{"/", "a", "b", "c"}));
    EXPECT_EQ(path_component_texts("./a/../b"), (std::vector<std::string>{".", "a", "..", "b"}));
    EXPECT_EQ(path_component_texts("a\\b"), (std::vector<std::string>{"a\\b"}));
    // A byte that is not valid UTF-8 becomes U+FFFD, which is EF BF BD in UTF-8; the component is
    // kept, not dropped.
    EXPECT_EQ(path_component_texts("/x/\xFF"), (std::vector<std::string>{"/", "x", "\xEF\xBF\xBD"}));
    EXPECT_TRUE(path_component_texts("").empty());
}

TEST(PathsTest, SecretsFiles)
{
    struct Row {
        const char* path;
        bool secret;
    };
    // The false rows mark the edges of the rules: an ending such as .example or .sample lifts the
    // match, "tokenizer.py" is not "token", and a .pub key counts through its .ssh folder but not
    // by its own name. File names ignore case (Credentials.JSON), the .ssh folder name does not.
    const Row rows[] = {
        {"/p/.env", true},
        {"/p/.env.local", true},
        {"/p/.env.example", false},
        {"/p/credentials.json.sample", false},
        {"/p/Credentials.JSON", true},
        {"/p/api_key.txt", true},
        {"/p/secrets.yaml", true},
        {"/p/my-pass", true},
        {"/p/prod.env", true},
        {"/p/server.pem", true},
        {"/h/.config/gh/hosts.yml", true},
        {"/h/Library/Keychains/login.db", true},
        {"/h/.ssh/config", true},
        {"/h/.ssh/id_rsa.pub", true},
        {"/p/id_rsa.pub", false},
        {"/p/secret.pdf", false},
        {"/h/.SSH/config", false},
        {"/h/.config/git/config", false},
        {"/p/src/main.c", false},
        {"/p/token", true},
        {"/p/tokenizer.py", false},
        // Glob components are read by their literal parts: "?" and "[…]" match as in the
        // shell, a star names nothing by itself.
        {"/h/.ss*/config", false},
        {"/h/.ssh/*", true},
        {"/p/*", false},
        {"/p/*.json", false},
        {"/p/*.pem", true},
        {"/p/.env*", true},
        {"/p/*secret*", true},
        {"/p/*.secret.yaml", true},
        {"/p/id_rsa*", true},
        {"/p/id_*", false},
        {"/p/*.c", false},
        {"/p/.e?v", true},
        {"/p/?env", false},
        {"/h/.config/g[hx]/x", true},
        {"/p/[", false},
        // A process's environment, and another process's command line.
        {"/proc/1/environ", true},
        {"/proc/self/environ", true},
        {"/proc/thread-self/environ", true},
        {"/proc/1/task/7/environ", true},
        {"/proc/*/environ", true},
        {"/proc/1/cmdline", true},
        {"/proc/*/cmdline", true},
        {"/proc/self/cmdline", false},
        {"/proc/1/status", false},
        {"/proc/cpuinfo", false},
        {"/p/proc/1/environ", false},
        {"/proc/1/root/environ", false},
    };
    for (const Row& row : rows) {
        // One expectation serves the whole table, so the trace is what tells which row failed.
        SCOPED_TRACE(row.path);
        EXPECT_EQ(is_secrets_path(row.path), row.secret);
    }
}

// /proc/self leads to the guard's own process once its link is followed; that command line
// holds nothing secret.
TEST(PathsTest, OwnCommandLineIsNoSecret)
{
    // Uses the real process id because the own process must be told apart from the others: the
    // table above expects /proc/1/cmdline to be secret. The environment stays secret even for the
    // own process.
    const std::string own = "/proc/" + std::to_string(::getpid());
    EXPECT_FALSE(is_secrets_path(own + "/cmdline"));
    EXPECT_TRUE(is_secrets_path(own + "/environ"));
}

TEST(PathsTest, GlobMatchesLikeTheShell)
{
    struct Row {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // A star does not match a leading dot, "]" directly after "[" is a literal member, and an
    // unclosed "[" stands for itself. The last row has many ways to share out the letters among
    // the stars and no final "b", which is costly for a matcher that tries them all.
    const Row rows[] = {
        {"*", "abc", true},       {"*", ".env", false},      {".*", ".env", true},  {"a*c", "abbbc", true},
        {"a*c", "abcd", false},   {"?b", "ab", true},        {"[a-c]x", "bx", true}, {"[!a-c]x", "bx", false},
        {"[]]", "]", true},       {"[", "[", true},          {"[[:alpha:]]", "q", true}, {"*a*a*a*b", "aaaaaaaaaaaaaaaa", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.pattern) + " " + row.name);
        EXPECT_EQ(glob_matches(row.pattern, row.name), row.matches);
    }
}

TEST(PathsTest, ReadExemptions)
{
    // Matching goes by whole components: /usr/include is exempt, /usr/includes is not, and .cargo
    // counts for its registry but not for bin.
    EXPECT_TRUE(is_read_exempt("/h/.cargo/registry/x.rs"));
    EXPECT_TRUE(is_read_exempt("/x/node_modules/a/index.js"));
    EXPECT_TRUE(is_read_exempt("/go/pkg/mod/x"));
    EXPECT_TRUE(is_read_exempt("/usr/include/stdio.h"));
    EXPECT_FALSE(is_read_exempt("/h/.cargo/bin/x"));
    EXPECT_FALSE(is_read_exempt("/usr/includes/x"));
}

class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this buffer, so it must be a writable array. If it
        // fails, the fatal assertion makes gtest skip the test body; otherwise an empty dir_ would
        // turn names such as "/real" into paths at the root.
        char pattern[] = "/tmp/guard-paths-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // remove_all deletes a link itself and does not follow it, so the folders that tests link to
    // stay untouched.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
    GuardFixture fixture_;
};

TEST_F(TempFolderTest, LinksOutOfTheTemporaryFolderDoNotCount)
{
    std::filesystem::create_directory_symlink("/etc", dir_ + "/etc-link");
    std::filesystem::create_directory_symlink(testing::kHome, dir_ + "/dangling");
    // Two links that name each other: following them has no end, and the expected answer is "not
    // temporary".
    std::filesystem::create_symlink(dir_ + "/loop-b", dir_ + "/loop-a");
    std::filesystem::create_symlink(dir_ + "/loop-a", dir_ + "/loop-b");
    std::filesystem::create_directory(dir_ + "/real");
    std::filesystem::create_directory_symlink(dir_ + "/real", dir_ + "/inner-link");

    const GuardContext& context = fixture_.context;
    EXPECT_TRUE(is_temp_location(dir_ + "/real/x", context));
    EXPECT_TRUE(is_temp_location(dir_ + "/inner-link/x", context));
    // A folder that does not exist yet still counts, since a command may be about to create it.
    EXPECT_TRUE(is_temp_location(dir_ + "/not-yet/x", context));
    EXPECT_FALSE(is_temp_location(dir_ + "/etc-link/motd", context));
    EXPECT_FALSE(is_temp_location(dir_ + "/dangling/x", context));
    EXPECT_FALSE(is_temp_location(dir_ + "/loop-a/x", context));
    // The link is followed before ".." applies: etc-link gives /etc, its parent is /, and the
    // result is /x. Shortening the text first would give a path inside dir_.
    EXPECT_EQ(follow_links(dir_ + "/etc-link/../x"), "/x");

    GuardContext remote = context;
    // Links on this machine say nothing about a remote one, so the path refused above now counts
    // as temporary.
    remote.target = RunTarget::remote;
    EXPECT_TRUE(is_temp_location(dir_ + "/etc-link/motd", remote));
}

TEST_F(TempFolderTest, RelativeLinksAndChainsAreFollowedAlikeWithAndWithoutCache)
{
    std::filesystem::create_directories(dir_ + "/a/b");
    std::filesystem::create_directory_symlink("../a/b", dir_ + "/a/up");       // relative, with ".."
    std::filesystem::create_directory_symlink("up", dir_ + "/a/chain");        // a link to a link
    std::filesystem::create_directory_symlink("./b/../b", dir_ + "/a/dotted");  // "." and ".." inside
    std::filesystem::create_symlink(dir_ + "/a/self", dir_ + "/a/self");
    struct Row {
        std::string path;
        std::optional<std::string> followed;
    };
    // Example for the chain rows: "chain" leads to "up", that to "../a/b", so chain/x/y becomes
    // a/b/x/y, and chain/../x becomes a/x because ".." starts from a/b. No value is expected for a
    // loop or a relative path.
    const std::vector<Row> rows = {
        {dir_ + "/a/up/x", dir_ + "/a/b/x"},
        {dir_ + "/a/chain/x/y", dir_ + "/a/b/x/y"},
        {dir_ + "/a/dotted/x", dir_ + "/a/b/x"},
        {dir_ + "/a/chain/../x", dir_ + "/a/x"},
        {dir_ + "/a/missing/../up/x", dir_ + "/a/up/x"},  // past a missing folder nothing is followed
        {dir_ + "/a/self/x", std::nullopt},
        {"relative/x", std::nullopt},
    };
    LinkCache cache;
    // The first round fills the cache and the second reads from it; the uncached call beside it
    // must agree both times.
    for (int round = 0; round < 2; ++round) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.path + (round == 0 ? " (first)" : " (cached)"));
            EXPECT_EQ(follow_links(row.path), row.followed);
            EXPECT_EQ(follow_links(row.path, &cache), row.followed);
        }
    }
}

TEST_F(TempFolderTest, SecretsTestHoldsForTheFollowedPath)
{
    std::filesystem::create_directory(dir_ + "/.ssh");
    std::filesystem::create_directory_symlink(dir_ + "/.ssh", dir_ + "/keys");
    // The text "keys/config" names nothing secret; the answer comes from following keys to .ssh.
    // For the remote target below no link is followed, so the same path passes.
    EXPECT_TRUE(is_secrets_location(dir_ + "/keys/config", fixture_.context));
    GuardContext remote = fixture_.context;
    remote.target = RunTarget::remote;
    EXPECT_FALSE(is_secrets_location(dir_ + "/keys/config", remote));
}

TEST_F(TempFolderTest, SystemTemporaryFolderComesFromTmpdir)
{
    const char* saved = std::getenv("TMPDIR");
    // Copied before the first setenv, which may invalidate the pointer from getenv. Afterwards the
    // pointer serves just to tell "was set" from "was unset".
    const std::string previous = saved ? saved : "";
    ::setenv("TMPDIR", (dir_ + "/own").c_str(), 1);
    // The folder is not created first, so it need not exist to be accepted.
    EXPECT_EQ(system_temp_dir(fixture_.context), dir_ + "/own");
    ::setenv("TMPDIR", "/", 1);
    EXPECT_EQ(system_temp_dir(fixture_.context), "");
    ::setenv("TMPDIR", "/nonexistent-guard-test", 1);  // holds the home and project folders
    EXPECT_EQ(system_temp_dir(fixture_.context), "");
    ::setenv("TMPDIR", "relative", 1);
    EXPECT_EQ(system_temp_dir(fixture_.context), "");
    // The environment belongs to the whole process, so later tests would otherwise see the last
    // value set here.
    if (saved)
        ::setenv("TMPDIR", previous.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    // Runs with the caller's own TMPDIR, so a value of a kind refused above would fail here too.
    EXPECT_FALSE(system_temp_dir(fixture_.context).empty());
}

}  // namespace
}  // namespace kavra::guard
