/*
 * Runs the agent's Grep and Glob tools on a project marked as remote and checks the shell command
 * they send, the text they return and the counts in the outcome's metadata. The first fixture puts
 * a runner for this machine's shell into the shared call parameters; each tool call goes through
 * it, and tests then read the recorded command back. The second fixture adds an ssh runner and
 * swaps the two between calls, so that both answers can be compared on the same files. Which
 * runner is installed is state that outlives a call, so a test that mixes them must set it before
 * each search.
 */
#include "agent/tools/search/remote_search.hpp"

#include <algorithm>

#include "search_fixture.hpp"
#include "support/agent/local_sh_runner.hpp"
#include "support/remote/odd_names.hpp"
#include "support/remote/test_sshd.hpp"
#include "workspace/remote/remote_run.hpp"

namespace kavra::agent::test {
namespace {

// A "remote" project that is a git repository in the project folder, reached through a runner
// that runs each command with /bin/sh here.
class RemoteSearch : public SearchFixture {
protected:
    // Kept under its concrete type because tests read the recorded commands from it, while the
    // tools reach the same object through params.services->remote.
    std::shared_ptr<kavra::test::LocalShRunner> runner;
    // Holds only the symlinks made by path_without_rg, apart from the project, so that no search
    // can list them.
    kavra::test::TempDir tools;

    // The base SetUp runs first, since the lines below write into its params and folders. A test
    // can go back to the local tools by resetting params.remote.
    void SetUp() override
    {
        SearchFixture::SetUp();
        // Without a repository the Glob command would take its find branch, which does not read
        // .gitignore, and ripgrep would by default ignore that file as well.
        ASSERT_EQ(std::system(("git init -q " + quoted(project())).c_str()), 0);
        runner = std::make_shared<kavra::test::LocalShRunner>(dir.path(), (user.path() / "home").string());
        params.services->remote = runner;
        workspace::RemotePath remote;
        remote.target.name = "build";
        remote.path = project();
        params.remote = remote;
        workspace::RemoteFolderFacts facts;
        facts.folder = project();
        // The same folder that the base fixture sets as HOME. The "~/w" row further down expects a
        // tilde path to turn into a full path under it.
        facts.home = (user.path() / "home").string();
        params.remote_facts = facts;
    }

    // Gives an empty string when no command was recorded, so that a comparison fails with a
    // readable message instead of calling back() on an empty list.
    std::string last_command() const
    {
        auto commands = runner->commands();
        return commands.empty() ? std::string() : commands.back();
    }

    // A PATH with the target's tools but without rg.
    std::string path_without_rg()
    {
        // These are the programs the search commands and the runner's shell may need. A tool that
        // is not installed gives an empty path and is skipped.
        for (const char* tool : {"setsid", "sh", "grep", "head", "git", "find", "sed", "cat", "tr"}) {
            std::string where = shell_output(std::string("command -v ") + tool);
            // The output of "command -v" ends with a newline, which would otherwise become part of
            // the symlink's target.
            while (!where.empty() && where.back() == '\n')
                where.pop_back();
            // A test may call this many times with the same folder, and create_symlink throws when
            // the link already exists.
            if (!where.empty() && !fs::exists(tools.path() / tool))
                fs::create_symlink(where, tools.path() / tool);
        }
        return tools.path().string();
    }

    // Lets two answers be compared without regard to order, as ripgrep searches in parallel and
    // does not promise one. A final newline adds no empty entry: "b\na\n" gives {"a", "b"}. A last
    // line without a newline is still taken, and empty lines in the middle are kept.
    static std::vector<std::string> sorted_lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto nl = text.find('\n', pos);
            if (nl == std::string::npos)
                nl = text.size();
            lines.push_back(text.substr(pos, nl - pos));
            // When no newline was left, nl is the text's size, so pos ends one past it and the
            // loop stops.
            pos = nl + 1;
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
};

// Pins the whole command, with its rg branch and its grep fallback, so any change to flags or
// quoting shows up here. Both branches end each file name with NUL. The first tr swaps newline and
// NUL so that head counts names, not pieces of names, and the second swaps them back: "a\nb" plus
// NUL passes head as a single line.
TEST_F(RemoteSearch, GrepSendsTheExactCommandLine)
{
    put("src/a.txt", "foo\n");
    ToolOutcome out = execute("Grep", Json{{"pattern", "foo"}});
    const std::string folder = "'" + project() + "'";
    EXPECT_EQ(last_command(),
              "if command -v rg >/dev/null 2>&1; then 'rg' '--no-heading' '--color=never' '--max-columns=2000' "
              "'--no-messages' '--null' '-l' -e 'foo' -- "
                  + folder
                  + "; else 'grep' '-rIE' '-Z' '--exclude-dir=.git' '--exclude-dir=node_modules' '-l' -e 'foo' -- "
                  + folder + "; fi | tr '\\n\\000' '\\000\\n' | head -n 1001 | tr '\\n\\000' '\\000\\n'");
    EXPECT_EQ(out.text, path_of("src/a.txt"));
    EXPECT_EQ(out.meta, (Json{{"files", 1}, {"matches", 1}}));
}

// Checks only the fragments that each input field should add. The command always carries both the
// rg and the grep branch, so one row can test both, whether or not rg is installed.
TEST_F(RemoteSearch, GrepCommandFollowsTheFields)
{
    put("a.txt", "a(b\n");
    struct Row {
        Json input;
        std::vector<std::string> present;
    };
    // A limit of 10 gives 41 lines, which is 4 * 10 + 1. For 4611686018427387904, or 2^62, the
    // same product would wrap around in 64 bits, so the largest 64-bit value is expected instead.
    // "-C" 99 is cut to 50 and the more specific "-A" 2 wins on its own side, hence "-A2 -B50". In
    // count mode the filter drops lines whose final 0 follows a non-digit, so a count of 10 stays.
    // With both type and glob, the grep branch is expected to have the glob's include right before
    // "-e".
    const Row rows[] = {
        {Json{{"pattern", "a(b"}}, {"'-F'", "'-rIF'"}},
        {Json{{"pattern", "x"}, {"head_limit", 10}}, {"| head -n 41 |"}},
        {Json{{"pattern", "x"}, {"head_limit", "4611686018427387904"}}, {"| head -n 18446744073709551615 |"}},
        {Json{{"pattern", "x"}, {"output_mode", "count"}},
         {"'--count-matches'", "'-c' -e 'x'", " | grep -av '[^0-9]0$'; fi | head -n 1001"}},
        {Json{{"pattern", "x"}, {"output_mode", "content"}, {"-C", 99}, {"-A", 2}},
         {"'-n' '-A2' '-B50'"}},
        {Json{{"pattern", "x"}, {"-i", true}, {"multiline", true}}, {"'-i' '-U' '--multiline-dotall'"}},
        {Json{{"pattern", "x"}, {"type", "go"}, {"glob", "*.md"}},
         {"'--glob=*.md' '--type-add=kavra:*.go' '--type=kavra'", "'--include=*.md' -e"}},
        {Json{{"pattern", "x"}, {"type", "go"}}, {"'--include=*.go' -e"}},
        {Json{{"pattern", "x"}, {"path", "~/w"}}, {"-- '" + (user.path() / "home/w").string() + "'"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input.dump());
        // The outcome is ignored on purpose: most of these searches find nothing, and only the
        // recorded command matters.
        execute("Grep", row.input);
        const std::string command = last_command();
        for (const auto& expected : row.present)
            EXPECT_NE(command.find(expected), std::string::npos) << expected << "\n" << command;
    }
    // "a(b" has an unclosed group, so it is not a valid regular expression. The search falls back
    // to fixed text, finds the file and adds a note saying so.
    ToolOutcome literal = execute("Grep", Json{{"pattern", "a(b"}});
    EXPECT_EQ(literal.text, path_of("a.txt") + "\n(«a(b» — не регулярное выражение: искал его как обычный текст)");

    // Bad input must come back as an error outcome that names the faulty value or field, not as an
    // empty result.
    ToolOutcome bad_type = execute("Grep", Json{{"pattern", "x"}, {"type", "my type!"}});
    EXPECT_TRUE(bad_type.is_error);
    EXPECT_TRUE(bad_type.text.starts_with("непонятный type «my type!»"));
    EXPECT_EQ(execute("Grep", Json{{"pattern", ""}}).text, "не задано поле «pattern»");
}

// Both programs must name the same files, but their counts differ by design: rg runs with
// --count-matches and counts every occurrence, while grep -c counts lines. "needle needle" is
// therefore 2 with rg and 1 with grep.
TEST_F(RemoteSearch, GrepListsTheSameFilesWithAndWithoutRipgrep)
{
    put("a.txt", "needle\n");
    put("src/b.rs", "needle\n");
    put("src/c.rs", "other\n");
    put("d/e/f.md", "needle needle\n");
    ToolOutcome with_rg = execute("Grep", Json{{"pattern", "needle"}});
    ToolOutcome counted_rg = execute("Grep", Json{{"pattern", "needle"}, {"output_mode", "count"}});
    // Stays in force until the end of the test, so both rg searches have to come before it.
    kavra::test::ScopedEnv path("PATH", path_without_rg());
    ToolOutcome with_grep = execute("Grep", Json{{"pattern", "needle"}});
    EXPECT_FALSE(with_grep.is_error) << with_grep.text;
    EXPECT_EQ(sorted_lines(with_grep.text), sorted_lines(with_rg.text));
    EXPECT_EQ(sorted_lines(with_rg.text),
              (std::vector<std::string>{path_of("a.txt"), path_of("d/e/f.md"), path_of("src/b.rs")}));

    // grep -c prints every file, zero counts too; the filter drops those.
    ToolOutcome counted = execute("Grep", Json{{"pattern", "needle"}, {"output_mode", "count"}});
    EXPECT_EQ(sorted_lines(counted.text),
              (std::vector<std::string>{path_of("a.txt") + ":1", path_of("d/e/f.md") + ":1", path_of("src/b.rs") + ":1"}));
    EXPECT_EQ(sorted_lines(counted_rg.text),
              (std::vector<std::string>{path_of("a.txt") + ":1", path_of("d/e/f.md") + ":2", path_of("src/b.rs") + ":1"}));

    // Still runs with the reduced PATH, which is why the error text carries grep's own prefix.
    ToolOutcome missing = execute("Grep", Json{{"pattern", "needle"}, {"path", "nowhere"}});
    EXPECT_TRUE(missing.is_error);
    EXPECT_TRUE(missing.text.starts_with("поиск на сервере: grep: ")) << missing.text;
}

// Compares the remote listing with the local tool's on the same folder. Nothing is ever added to
// the git index, so the files are found only because "-co" also lists untracked ones, and
// --exclude-standard applies .gitignore, which removes target/out.rs.
TEST_F(RemoteSearch, GlobListsTheLocalGlobsFilesInByteOrder)
{
    put("main.rs");
    put("src/lib.rs");
    put("src/deep/x.rs");
    put("a-b.rs");
    put("notes.txt");
    put("target/out.rs");
    put(".gitignore", "target/\n");
    ToolOutcome remote = execute("Glob", Json{{"pattern", "**/*.rs"}});
    // A folder that cannot be entered is reported by the __NODIR line with exit status 0, so the
    // tool can tell it apart from a command that failed.
    EXPECT_EQ(last_command(), "cd '" + project()
                                  + "' 2>/dev/null || { echo __NODIR; exit 0; }; if git rev-parse --is-inside-work-tree "
                                    ">/dev/null 2>&1; then git ls-files -z -co --exclude-standard 2>/dev/null; else "
                                    "find . -type f -not -path '*/.*' -not -path '*/node_modules/*' -print0 "
                                    "2>/dev/null; fi | tr '\\n\\000' '\\000\\n' | head -n 200000 | tr "
                                    "'\\n\\000' '\\000\\n'");
    // With no remote set, the next call uses the local Glob on the very same files.
    params.remote.reset();
    ToolOutcome local = execute("Glob", Json{{"pattern", "**/*.rs"}});
    EXPECT_EQ(sorted_lines(remote.text), sorted_lines(local.text));
    // Compared unsorted, because the order is part of the contract: "src/deep/x.rs" comes before
    // "src/lib.rs", as 'd' is less than 'l'.
    EXPECT_EQ(remote.text, path_of("a-b.rs") + "\n" + path_of("main.rs") + "\n" + path_of("src/deep/x.rs") + "\n"
                               + path_of("src/lib.rs") + "\n");
    EXPECT_EQ(remote.meta, (Json{{"count", 4}}));
}

// Covers the edges of the path and pattern fields. The slash at the end of "nowhere/" is gone from
// the message, a pattern may begin with the absolute project path, and an unclosed brace is an
// error.
TEST_F(RemoteSearch, GlobTellsAMissingFolderAndABadPattern)
{
    put("x.rs");
    ToolOutcome missing = execute("Glob", Json{{"pattern", "*.rs"}, {"path", "nowhere/"}});
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.text, "папки нет: " + path_of("nowhere"));

    ToolOutcome absolute = execute("Glob", Json{{"pattern", project() + "/*.rs"}});
    EXPECT_EQ(absolute.text, path_of("x.rs") + "\n");

    ToolOutcome bad = execute("Glob", Json{{"pattern", "{a"}});
    EXPECT_TRUE(bad.is_error);
    EXPECT_TRUE(bad.text.starts_with("неверный шаблон: "));
}

// Only 100 paths are shown, so 150 files leave 50 for the closing note, while the metadata still
// counts all 150.
TEST_F(RemoteSearch, GlobCountsPastAHundred)
{
    for (int i = 0; i < 150; ++i)
        put("f" + std::to_string(1000 + i) + ".txt");
    ToolOutcome out = execute("Glob", Json{{"pattern", "*.txt"}});
    EXPECT_TRUE(out.text.ends_with("\n… и ещё 50 — уточните шаблон или папку\n"));
    EXPECT_EQ(out.meta, (Json{{"count", 150}}));
}

// The same searches over a real ssh login to this machine: the commands go through ssh, the
// start marker and the login's own shell, and the answers must equal the local-shell runner's.
class RemoteSearchOverSsh : public RemoteSearch {
protected:
    // The local-shell setup is kept whole, because both() needs its runner and the params.remote
    // it fills in.
    void SetUp() override
    {
        RemoteSearch::SetUp();
        std::string why;
        kavra::test::TestSshd* sshd = kavra::test::shared_sshd(why);
        // When no server could be started, the reason in `why` becomes the failure message.
        ASSERT_NE(sshd, nullptr) << why;
        ssh_runner = std::make_shared<workspace::ToolsRemoteRunner>(sshd->tools());
        ssh_target = sshd->target();
    }

    // Runs one call through the local-shell runner, then through ssh.
    std::pair<ToolOutcome, ToolOutcome> both(const std::string& tool, const Json& input)
    {
        // Runner and target are switched together, so each runner gets the target that belongs to
        // it. params.remote must be set here, and the ssh pair stays installed after the return.
        params.services->remote = runner;
        params.remote->target.name = "build";
        ToolOutcome local = execute(tool, input);
        params.services->remote = ssh_runner;
        params.remote->target = ssh_target;
        ToolOutcome over_ssh = execute(tool, input);
        return {local, over_ssh};
    }

    std::shared_ptr<workspace::ToolsRemoteRunner> ssh_runner;
    workspace::RemoteTarget ssh_target;
};

// Covers a plain search, counts, the fixed-text fallback and a missing folder through both
// runners, then the same for Glob.
TEST_F(RemoteSearchOverSsh, AnswersAsTheLocalShellRunnerDoes)
{
    put("a.txt", "needle\n");
    put("src/b.rs", "needle\n");
    put("src/c.rs", "other\n");
    put("d/e/f.md", "needle needle\n");
    put("target/out.rs", "needle\n");
    put(".gitignore", "target/\n");
    const Json inputs[] = {
        Json{{"pattern", "needle"}},
        Json{{"pattern", "needle"}, {"output_mode", "count"}},
        Json{{"pattern", "a(b"}},
        Json{{"pattern", "needle"}, {"path", "nowhere"}},
    };
    for (const Json& input : inputs) {
        SCOPED_TRACE("Grep " + input.dump());
        auto [local, over_ssh] = both("Grep", input);
        EXPECT_EQ(over_ssh.is_error, local.is_error) << over_ssh.text;
        // For a failed search only the error flag is compared, not the wording.
        if (!local.is_error) {
            EXPECT_EQ(sorted_lines(over_ssh.text), sorted_lines(local.text));
        }
    }
    // target/out.rs holds the word too but is missing here, because rg follows .gitignore. The
    // grep branch skips only .git and node_modules, so this expectation relies on rg being found.
    EXPECT_EQ(sorted_lines(both("Grep", Json{{"pattern", "needle"}}).second.text),
              (std::vector<std::string>{path_of("a.txt"), path_of("d/e/f.md"), path_of("src/b.rs")}));

    auto [local_glob, ssh_glob] = both("Glob", Json{{"pattern", "**/*.rs"}});
    // Not sorted first, unlike the Grep answers, since Glob's order is fixed.
    EXPECT_EQ(ssh_glob.text, local_glob.text);
    EXPECT_EQ(ssh_glob.text, path_of("src/b.rs") + "\n" + path_of("src/c.rs") + "\n");

    auto [local_missing, ssh_missing] = both("Glob", Json{{"pattern", "*.rs"}, {"path", "nowhere/"}});
    EXPECT_TRUE(ssh_missing.is_error);
    EXPECT_EQ(ssh_missing.text, "папки нет: " + path_of("nowhere"));
    EXPECT_EQ(ssh_missing.text, local_missing.text);
}

// Git prints names outside ASCII C-quoted unless asked for NUL-ended ones; a name with a
// newline must stay one name.
TEST_F(RemoteSearchOverSsh, GlobFindsNamesOutsideAsciiAndWithNewlines)
{
    put("данные ü.txt");
    put("new\nline.txt");
    put("plain.txt");
    // Byte order again: the Cyrillic name comes last because its UTF-8 bytes are all above ASCII.
    // The newline inside the first name is printed as it is, so the text has four lines for three
    // files.
    const std::string want = path_of("new\nline.txt") + "\n" + path_of("plain.txt") + "\n" + path_of("данные ü.txt") + "\n";
    auto [local_glob, ssh_glob] = both("Glob", Json{{"pattern", "*.txt"}});
    EXPECT_EQ(ssh_glob.text, want);
    EXPECT_EQ(local_glob.text, want);
    EXPECT_EQ(ssh_glob.meta, (Json{{"count", 3}}));
}

// Content with context parts its groups with "--" lines, and context lines name their file
// as "path-N-text": only matched lines tell which files matched.
TEST_F(RemoteSearchOverSsh, ContentCountsOnlyFilesWithMatches)
{
    put("a.txt", "needle\nx\ny\nz\nw\nneedle\n");
    put("b.txt", "one\nneedle\ntwo\n");
    put("c.txt", "nothing here\n");
    const Json input{{"pattern", "needle"}, {"output_mode", "content"}, {"-C", 1}};
    auto [local, over_ssh] = both("Grep", input);
    for (const ToolOutcome* out : {&local, &over_ssh}) {
        ASSERT_FALSE(out->is_error) << out->text;
        EXPECT_NE(out->text.find("\n--\n"), std::string::npos) << out->text;
        // a.txt and b.txt match; c.txt does not.
        EXPECT_EQ(out->meta["files"], 2) << out->text;
        // Three matched lines; the context lines and the "--" are no matches.
        EXPECT_EQ(out->meta["matches"], 3) << out->text;
    }
}

// A name may hold any byte but NUL: each mode names the file whole, over ssh (rg) and through
// grep where rg is missing. A name that is not UTF-8 is shown with the bad byte replaced.
TEST_F(RemoteSearchOverSsh, NamesWithAnyByteComeThroughWhole)
{
    for (const kavra::test::OddName& row : kavra::test::odd_names) {
        SCOPED_TRACE(row.name);
        // The row's index in the array names its folder, so every search sees exactly one file.
        // The loop variable must stay a reference, as a copy would make this pointer subtraction
        // meaningless.
        const std::string sub = std::string("case-") + std::to_string(&row - kavra::test::odd_names);
        put(sub + "/" + row.file, "x\nneedle\n");
        const std::string shown = path_of(sub + "/" + row.shown);
        struct Mode {
            Json input;
            std::string text;
        };
        const Mode modes[] = {
            {Json{{"pattern", "needle"}, {"path", sub}}, shown},
            {Json{{"pattern", "needle"}, {"path", sub}, {"output_mode", "count"}}, shown + ":1"},
            {Json{{"pattern", "needle"}, {"path", sub}, {"output_mode", "content"}}, shown + ":2:needle"},
            {Json{{"pattern", "needle"}, {"path", sub}, {"output_mode", "content"}, {"-B", 1}},
             shown + "-1-x\n" + shown + ":2:needle"},
        };
        for (const Mode& mode : modes) {
            SCOPED_TRACE(mode.input.dump());
            auto [local, over_ssh] = both("Grep", mode.input);
            // both() leaves the ssh runner installed, and the reduced PATH below is meant for the
            // local shell.
            params.services->remote = runner;
            ToolOutcome with_grep;
            {
                // The inner block restores PATH before the next mode, whose first two searches
                // need rg again.
                kavra::test::ScopedEnv path("PATH", path_without_rg());
                with_grep = execute("Grep", mode.input);
            }
            for (const ToolOutcome* out : {&local, &over_ssh, &with_grep}) {
                EXPECT_EQ(out->text, mode.text);
                EXPECT_EQ(out->meta, (Json{{"files", 1}, {"matches", 1}}));
            }
        }
    }
}

}  // namespace
}  // namespace kavra::agent::test
