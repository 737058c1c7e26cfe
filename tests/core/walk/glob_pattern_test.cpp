/*
 * Pins the behaviour of two matchers. GlobPattern compiles a pattern string and tests it against a
 * whole relative path; IgnoreRules turns pattern lines into an ignore, keep or none verdict. Both
 * compile steps can fail, so the tests check the result before using it.
 */
#include "core/walk/glob_pattern.hpp"

#include <gtest/gtest.h>

#include "core/walk/ignore_rules.hpp"

namespace kavra::walk {
namespace {

TEST(GlobPattern, MatchesPathsLikeTheToolPatterns)
{
    struct Row {
        const char* pattern;
        const char* path;
        bool matches;
    };
    const Row rows[] = {
        {"*.rs", "main.rs", true},
        {"*.rs", "src/lib.rs", false},
        {"**/*.rs", "main.rs", true},
        {"**/*.rs", "src/a/lib.rs", true},
        {"*.RS", "main.rs", false},
        {"src/*.rs", "src/lib.rs", true},
        {"src/*.rs", "src/a/lib.rs", false},
        {"src/**/x", "src/x", true},
        {"src/**/x", "src/a/b/x", true},
        {"src/**/x", "srcx", false},
        {"src/**", "src/a/b", true},
        {"src/**", "src", false},
        {"**", "a/b/c", true},
        {"a**b", "axyb", true},
        {"a**b", "a/b", false},
        {"?.rs", "ä.rs", true},
        {"a?b", "a/b", false},
        {"a*b", "a/b", false},
        {"[ab].rs", "b.rs", true},
        {"[!ab].rs", "b.rs", false},
        {"[!ab].rs", "c.rs", true},
        {"[^ab].rs", "c.rs", true},
        {"[a-c]x", "bx", true},
        {"[]]x", "]x", true},
        {"[а-я]", "ж", true},
        {"{a,b}.rs", "b.rs", true},
        {"{a,b}.rs", "c.rs", false},
        {"x{a,}.rs", "x.rs", false},
        {"x{a,}.rs", "xa.rs", true},
        {"{src,lib}/**/*.{c,h}", "lib/x/y.h", true},
        {"a\\*", "a\\x", true},
        {"a\\*", "a*", false},
        {"Makefile", "Makefile", true},
        {"Makefile", "src/Makefile", false},
        {"*Dockerfile*", "prod.Dockerfile.old", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.pattern) + " ~ " + row.path);
        auto glob = GlobPattern::compile(row.pattern);
        ASSERT_TRUE(glob) << glob.error().message;
        EXPECT_EQ(glob->matches(row.path), row.matches);
    }
}

TEST(GlobPattern, RefusesBrokenPatternsWithAReason)
{
    for (const char* text : {"[", "[a", "{a,b", "a}", "[z-a]"}) {
        SCOPED_TRACE(text);
        auto glob = GlobPattern::compile(text);
        ASSERT_FALSE(glob);
        EXPECT_FALSE(glob.error().message.empty());
    }
    // With escapes on, a final backslash has nothing to escape and the pattern is refused; with
    // escapes off the same text compiles as a literal backslash.
    auto dangling = GlobPattern::compile("a\\", GlobEscapes::yes);
    EXPECT_FALSE(dangling);
    EXPECT_TRUE(GlobPattern::compile("a\\", GlobEscapes::no));
}

TEST(IgnoreRules, FollowGitSemantics)
{
    auto rules = IgnoreRules::parse("# comment\n*.log\n!keep.log\n/build\nout/\n**/tmp\n\\#notes\n\\!bang\nsp\\ \ntrail   \n");
    struct Row {
        const char* path;
        bool is_dir;
        IgnoreMatch expected;
    };
    // The later "!keep.log" beats "*.log". A leading slash ties "/build" to the top, so
    // "src/build" gets none, and "out/" applies to folders, so the file "out" gets none too.
    const Row rows[] = {
        {"a.log", false, IgnoreMatch::ignore},
        {"x/y/a.log", false, IgnoreMatch::ignore},
        {"keep.log", false, IgnoreMatch::keep},
        {"build", true, IgnoreMatch::ignore},
        {"src/build", true, IgnoreMatch::none},
        {"out", true, IgnoreMatch::ignore},
        {"out", false, IgnoreMatch::none},
        {"a/b/tmp", true, IgnoreMatch::ignore},
        {"#notes", false, IgnoreMatch::ignore},
        {"!bang", false, IgnoreMatch::ignore},
        {"sp ", false, IgnoreMatch::ignore},
        {"trail", false, IgnoreMatch::ignore},
        {"comment", false, IgnoreMatch::none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        std::string_view path = row.path;
        auto slash = path.rfind('/');
        std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        EXPECT_EQ(rules.match(path, name, row.is_dir), row.expected);
    }
}

TEST(IgnoreRules, OverridesKeepWhatTheyNameAndLeaveOutTheRest)
{
    auto rules = IgnoreRules::overrides({"*.ts", "!*.test.ts"});
    ASSERT_TRUE(rules);
    // In override mode a plain pattern keeps and a "!" pattern ignores. A file that matches
    // nothing is ignored, but an unmatched folder gets none, so a walk can still go down to
    // "src/a/b.ts".
    EXPECT_EQ(rules->match("src/a/b.ts", "b.ts", false), IgnoreMatch::keep);
    EXPECT_EQ(rules->match("x.test.ts", "x.test.ts", false), IgnoreMatch::ignore);
    EXPECT_EQ(rules->match("readme.md", "readme.md", false), IgnoreMatch::ignore);
    EXPECT_EQ(rules->match("src", "src", true), IgnoreMatch::none);
    EXPECT_FALSE(IgnoreRules::overrides({"["}));
}

}  // namespace
}  // namespace kavra::walk
