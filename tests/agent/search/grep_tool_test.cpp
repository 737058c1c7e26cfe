/*
 * Checks the grep tool and the pattern analysis around it. Most tests write files into a project
 * folder, call the tool through execute() and compare its text and metadata. Two of them take the
 * expected answer from the `rg` program, run on the same files, so it has to be installed. The
 * tests of required_literal and matches_within_lines need no files, and the last one calls the
 * tools directly, since it has to pass a stop flag.
 */
#include "agent/tools/search/grep_tool.hpp"
#include "agent/tools/search/search_regex.hpp"
#include "agent/tools/search/glob_tool.hpp"

#include <sys/stat.h>

#include <fstream>

#include "search_fixture.hpp"

namespace kavra::agent::test {
namespace {

class GrepTool : public SearchFixture {
protected:
    ToolOutcome grep(Json input) { return execute("Grep", std::move(input)); }

    // Numbered lines "line N", with `matches` at the given numbers holding "MATCH".
    static std::string numbered(int count, std::initializer_list<int> matches)
    {
        std::string text;
        for (int i = 1; i <= count; ++i) {
            text += "line " + std::to_string(i);
            if (std::find(matches.begin(), matches.end(), i) != matches.end())
                text += " MATCH";
            text += "\n";
        }
        return text;
    }
};

TEST_F(GrepTool, AgreesWithRipgrepOnFilesAndCounts)
{
    // ripgrep heeds a .gitignore only inside a git repository, so without this `ignored.log` and
    // `build/` would turn up in its answer.
    ASSERT_EQ(std::system(("git init -q " + quoted(dir.path().string())).c_str()), 0);
    put(".gitignore", "*.log\nbuild/\n");
    put("a.txt", "needle here\nand a run_test()\nTODO: later\n");
    put("b.rs", "fn main_test() {}\nfn other_test() { needle }\n// todo todo\n");
    put("c/d.md", "Привет, мир!\nпривет снова\nнет\n");
    put("c/e/f.py", "def x(): pass  # ToDo\nneedle needle needle\n");
    put("ignored.log", "needle run_test TODO привет\n");
    put("build/out.txt", "needle\n");
    put(".hidden/x.txt", "needle\n");
    // The length is given because a plain literal would end at the NUL: 6 + 1 + 6 bytes keep the
    // text after it.
    put("bin.dat", std::string("needle\0binary", 13));
    for (const char* pattern : {"needle", R"(\w+_test)", "(?i)todo", "привет"}) {
        SCOPED_TRACE(pattern);
        const std::string args = quoted(pattern) + " " + quoted(dir.path().string()) + " 2>/dev/null";
        const std::string listed = shell_output("rg -l --sort path " + args);
        const std::string counted = shell_output("rg --count-matches --sort path " + args);
        // Without `rg` its output is empty, and the comparison would then say nothing about the
        // tool.
        ASSERT_FALSE(listed.empty());

        ToolOutcome files = grep(Json{{"pattern", pattern}, {"head_limit", 1000}});
        EXPECT_EQ(files.text + "\n", listed);
        ToolOutcome counts = grep(Json{{"pattern", pattern}, {"output_mode", "count"}, {"head_limit", 1000}});
        EXPECT_EQ(counts.text + "\n", counted);
    }
}

TEST_F(GrepTool, GlobsFilterLikeRipgrepGlobs)
{
    ASSERT_EQ(std::system(("git init -q " + quoted(dir.path().string())).c_str()), 0);
    put(".gitignore", "gen/\n");
    for (const char* name : {"src/a/b.ts", "src/a/b.test.ts", "x.test.ts", "top.ts", "readme.md", "docs/guide.md",
                             "gen/out.ts", ".hidden.ts", ".dot/in.ts", "src/main.rs"})
        put(name, "hit\n");
    const std::vector<std::vector<std::string>> sets = {
        {"*.ts", "!*.test.ts"}, {"!src"}, {"*.md"}, {"src/**"}, {"/top.ts"}, {"gen/*.ts"}, {"**/a/*"}, {"*.ts", "!src/"},
    };
    for (const auto& globs : sets) {
        std::string joined;
        std::string flags;
        for (const auto& glob : globs) {
            // The tool takes the globs as one comma-separated text, while rg wants a `-g` for
            // each; the order stays the same, which matters for exclusions.
            joined += (joined.empty() ? "" : ",") + glob;
            flags += " -g " + quoted(glob);
        }
        SCOPED_TRACE(joined);
        // rg roots its globs at its working folder, so it runs in the project and its relative
        // paths get the project's prefix.
        const std::string relative =
            shell_output("cd " + quoted(dir.path().string()) + " && rg -l --sort path" + flags + " hit 2>/dev/null");
        std::string listed;
        std::size_t pos = 0;
        while (pos < relative.size()) {
            auto nl = relative.find('\n', pos);
            listed += project() + "/" + relative.substr(pos, nl + 1 - pos);
            pos = nl + 1;
        }
        ToolOutcome ours = grep(Json{{"pattern", "hit"}, {"glob", joined}});
        EXPECT_EQ(ours.text == "Совпадений нет" ? std::string() : ours.text + "\n", listed);
    }
}

TEST_F(GrepTool, ShowsMatchedLinesWithContextGroups)
{
    put("f.txt", numbered(25, {3, 4, 20}));
    const std::string f = path_of("f.txt");
    ToolOutcome out = grep(Json{{"pattern", "MATCH"}, {"output_mode", "content"}, {"-C", 1}});
    EXPECT_EQ(out.text, f + "-2-line 2\n" + f + ":3:line 3 MATCH\n" + f + ":4:line 4 MATCH\n" + f + "-5-line 5\n--\n" + f
                            + "-19-line 19\n" + f + ":20:line 20 MATCH\n" + f + "-21-line 21");
    EXPECT_EQ(out.meta, (Json{{"files", 1}, {"matches", 3}}));

    ToolOutcome plain =
        grep(Json{{"pattern", "MATCH"}, {"output_mode", "content"}, {"-C", "1"}, {"-n", false}, {"-B", 0}});
    EXPECT_EQ(plain.text, f + ":line 3 MATCH\n" + f + ":line 4 MATCH\n" + f + "-line 5\n--\n" + f
                              + ":line 20 MATCH\n" + f + "-line 21");
}

// Without context lines there are no groups to part: far-apart matches follow one another.
TEST_F(GrepTool, ZeroContextPrintsNoSeparators)
{
    put("f.txt", numbered(25, {3, 20}));
    const std::string f = path_of("f.txt");
    for (const Json& extra : {Json::object(), Json{{"-C", 0}}, Json{{"-A", 0}, {"-B", 0}}}) {
        SCOPED_TRACE(extra.dump());
        Json input{{"pattern", "MATCH"}, {"output_mode", "content"}};
        input.update(extra);
        ToolOutcome out = grep(input);
        EXPECT_EQ(out.text, f + ":3:line 3 MATCH\n" + f + ":20:line 20 MATCH");
    }
}

TEST_F(GrepTool, SearchesUnicodeWordsAndCaseless)
{
    put("ru.txt", "одно слово.\nсловоформа\nПРИВЕТ всем\n");
    const std::string f = path_of("ru.txt");
    struct Row {
        Json input;
        std::string text;
    };
    // Word characters and boundaries have to cover Cyrillic: `\bслово\b` must not match inside
    // "словоформа", and `^\w+$` finds only the second line, as the others hold a blank or a full
    // stop. The last row uses another name for `-i` and gives its value as a text.
    const Row rows[] = {
        {Json{{"pattern", R"(\bслово\b)"}, {"output_mode", "content"}}, f + ":1:одно слово."},
        {Json{{"pattern", "привет"}, {"-i", true}, {"output_mode", "content"}}, f + ":3:ПРИВЕТ всем"},
        {Json{{"pattern", R"(^\w+$)"}, {"output_mode", "content"}}, f + ":2:словоформа"},
        {Json{{"pattern", "привет"}, {"case_insensitive", "true"}, {"output_mode", "count"}}, f + ":1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input.dump());
        EXPECT_EQ(grep(row.input).text, row.text);
    }
}

TEST_F(GrepTool, SearchesABrokenExpressionAsText)
{
    // The bracket is never closed, so the expression does not compile; it is then searched for as
    // it stands, and a note under the answer says so, also when nothing is found.
    put("code.txt", "call a(b here\n");
    ToolOutcome out = grep(Json{{"pattern", "a(b"}});
    EXPECT_FALSE(out.is_error);
    EXPECT_EQ(out.text, path_of("code.txt") + "\n(«a(b» — не регулярное выражение: искал его как обычный текст)");

    ToolOutcome none = grep(Json{{"pattern", "x(y"}});
    EXPECT_EQ(none.text, "Совпадений нет\n(«x(y» — не регулярное выражение: искал его как обычный текст)");
    EXPECT_EQ(none.meta, (Json{{"files", 0}, {"matches", 0}}));
}

TEST_F(GrepTool, FiltersFilesByGlobAndType)
{
    put("src/a/b.ts", "hit\n");
    put("x.test.ts", "hit\n");
    put("readme.md", "hit\n");
    put("notes.txt", "hit\n");
    ToolOutcome both = grep(Json{{"pattern", "hit"}, {"glob", "*.ts, !*.test.ts"}});
    EXPECT_EQ(both.text, path_of("src/a/b.ts"));

    ToolOutcome typed = grep(Json{{"pattern", "hit"}, {"type", "markdown"}});
    EXPECT_EQ(typed.text, path_of("readme.md"));

    ToolOutcome bad = grep(Json{{"pattern", "hit"}, {"glob", "["}});
    EXPECT_TRUE(bad.is_error);
    EXPECT_TRUE(bad.text.starts_with("неверный glob: ")) << bad.text;

    ToolOutcome unknown = grep(Json{{"pattern", "hit"}, {"type", "my type!"}});
    EXPECT_TRUE(unknown.is_error);
    EXPECT_TRUE(unknown.text.starts_with("непонятный type «my type!»")) << unknown.text;
}

TEST_F(GrepTool, TellsWhenNoFileOfTheTypeIsThere)
{
    put("notes.txt", "hit\n");
    ToolOutcome none = grep(Json{{"pattern", "hit"}, {"type", "ts"}});
    EXPECT_FALSE(none.is_error);
    EXPECT_EQ(none.text, "Совпадений нет: здесь нет ни одного файла *.ts, *.tsx, *.cts, *.mts");
    EXPECT_EQ(none.meta, (Json{{"files", 0}, {"matches", 0}}));

    // With a glob set as well, the answer stays the plain one and names no file types.
    ToolOutcome with_glob = grep(Json{{"pattern", "hit"}, {"type", "ts"}, {"glob", "*.md"}});
    EXPECT_EQ(with_glob.text, "Совпадений нет");
}

TEST_F(GrepTool, StopsOnceFourTimesTheLimitIsGathered)
{
    for (int i = 0; i < 500; ++i)
        put("many/f" + std::to_string(1000 + i) + ".txt", "hit\n");
    // Gathering stops as soon as there are more than 4 × 10 matches, hence 41 in the metadata: it
    // counts what was gathered, not the 500 files that would match.
    ToolOutcome out = grep(Json{{"pattern", "hit"}, {"head_limit", 10}});
    std::string expected;
    for (int i = 0; i < 10; ++i)
        expected += path_of("many/f" + std::to_string(1000 + i) + ".txt") + "\n";
    expected.pop_back();
    expected += "\n… показано 10 строк; уточните поиск или задайте head_limit";
    EXPECT_EQ(out.text, expected);
    EXPECT_EQ(out.meta, (Json{{"files", 41}, {"matches", 41}}));

    // A limit near the largest number neither wraps nor stops the walk at once.
    ToolOutcome huge = grep(Json{{"pattern", "hit"}, {"head_limit", 4611686018427387904ULL}, {"output_mode", "count"}});
    // The limit is 2^62, and four times that is 2^64, which becomes 0 in 64 bits. A plain product
    // would end the walk at the first match; here all 500 files are counted.
    EXPECT_EQ(huge.meta, (Json{{"files", 500}, {"matches", 500}}));
}

TEST_F(GrepTool, NeverReportsHugeBinaryOrSpecialFiles)
{
    {
        std::ofstream big(at("big.txt"), std::ios::binary);
        std::string chunk(1024 * 1024, 'a');
        chunk.back() = '\n';
        for (int i = 0; i < 9; ++i)
            big << chunk;
        big << "hit\n";
    }
    std::string binary(200, 'b');
    binary[100] = '\0';
    put("nul.txt", binary + "hit\n");
    // Opening a pipe that nobody writes to blocks, so a search that tried to read it would hang
    // the test, both in the walk and when the path names it.
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    put("small.txt", "hit\n");
    ToolOutcome out = grep(Json{{"pattern", "hit"}});
    EXPECT_EQ(out.text, path_of("small.txt"));
    ToolOutcome fifo = grep(Json{{"pattern", "hit"}, {"path", "pipe"}});
    EXPECT_EQ(fifo.text, "Совпадений нет");
}

TEST_F(GrepTool, SearchesOnePathOrSaysItIsMissing)
{
    put("src/a.txt", "hit\n");
    put("src/b.txt", "hit\n");
    ToolOutcome one = grep(Json{{"pattern", "hit"}, {"path", "src/b.txt"}});
    EXPECT_EQ(one.text, path_of("src/b.txt"));

    ToolOutcome missing = grep(Json{{"pattern", "hit"}, {"path", "srcc"}});
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.text, "нет такого пути: " + path_of("srcc") + " — рядом есть похожие: src");

    ToolOutcome blank = grep(Json{{"pattern", "  "}});
    EXPECT_TRUE(blank.is_error);
    EXPECT_EQ(blank.text, "не задано поле «pattern»");
}

TEST_F(GrepTool, GivesUpOnATooHeavyExpression)
{
    // The nested repeat can split the run of a's in a vast number of ways, and the "!" makes each
    // of them fail. Only this file is given up: `light.txt` holds no "a" and is finished normally,
    // so the note counts 1.
    put("heavy.txt", std::string(100000, 'a') + "!");
    put("light.txt", "b\n");
    ToolOutcome out = grep(Json{{"pattern", "(a+)+$"}});
    EXPECT_FALSE(out.is_error);
    EXPECT_EQ(out.text, "Совпадений нет\n(файлов, где поиск прерван: 1 — выражение слишком тяжёлое для их текста, "
                        "упростите его)");
}

TEST_F(GrepTool, CountsStepPastEmptyMatches)
{
    put("e.txt", "ab\n");
    // `x*` finds nothing but empty matches here, so the count ends only because the search moves
    // on by one after each.
    ToolOutcome out = grep(Json{{"pattern", "x*"}, {"output_mode", "count"}});
    // Before "a", before "b", before "\n" and at the end.
    EXPECT_EQ(out.text, path_of("e.txt") + ":4");
}

}  // namespace
}  // namespace kavra::agent::test

namespace kavra::agent {
namespace {

TEST(RequiredLiteral, FindsOnlyTextEveryMatchContains)
{
    struct Row {
        const char* pattern;
        std::optional<std::string> literal;
    };
    // Only a run of plain characters that no match can do without qualifies, so "colou?r" stops
    // before the optional u, and "abcd*" loses the d. Two characters, as in "ab", are too few,
    // while three are enough. An empty result is also given for patterns that do have a fixed
    // text, such as "привет": it means no literal was found, not that there is none.
    const Row rows[] = {
        {"MODULE_AUTHOR", "MODULE_AUTHOR"},
        {R"(\w+_irqsave\b)", "_irqsave"},
        {R"(a\(b)", "a(b"},
        {"colou?r", "colo"},
        {"abcd*", "abc"},
        {"ab{2,3}xyz", "xyz"},
        {"x{9}", std::nullopt},
        {"foo|barbaz", std::nullopt},
        {"(?i)hello", std::nullopt},
        {R"(\Qa.b\E)", std::nullopt},
        {"(optional)?tail", "tail"},
        {R"([abc]def[^g]h)", "def"},
        {R"(\x41bcd)", "bcd"},
        {R"(\p{Lu}xyz)", "xyz"},
        {R"(\12345)", std::nullopt},
        {"ab", std::nullopt},
        {"привет", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pattern);
        EXPECT_EQ(required_literal(row.pattern), row.literal);
    }
}

TEST(MatchesWithinLines, TellsPatternsThatCannotCrossALineEnd)
{
    struct Row {
        const char* pattern;
        bool dotall;
        bool within;
    };
    // False is the answer whenever a match might contain a newline: `\s`, `\x0a` and a negated
    // class like `[^a]` can each match one, and a dot can with dotall, set by the option or by
    // `(?s)`. `\p{L}` cannot, yet gives false too, so false does not prove that a match crosses
    // lines.
    const Row rows[] = {
        {R"(\w+_irqsave\b)", false, true},
        {"a.b", false, true},
        {"a.b", true, false},
        {R"([a-z_\]-]+x)", false, true},
        {R"(a\sb)", false, false},
        {R"(a\nb)", false, false},
        {"[^a]x", false, false},
        {R"([\s]x)", false, false},
        {"(?s)a.b", false, false},
        {R"(a\x0ab)", false, false},
        {"[[:space:]]", false, false},
        {R"(\p{L}x)", false, false},
        {"слово+", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pattern);
        EXPECT_EQ(matches_within_lines(row.pattern, SearchOptions{false, row.dotall}), row.within);
    }
}

}  // namespace
}  // namespace kavra::agent

namespace kavra::agent::test {
namespace {

TEST_F(GrepTool, GlobAndGrepEndTheirWalkWhenTold)
{
    for (int i = 0; i < 50; ++i)
        put("d/f" + std::to_string(i) + ".txt", "hit\n");
    // The flag is set before the walks begin, so they end early but still return a result rather
    // than an error. Glob has counted one file of the 50 by then, grep has reported none.
    std::atomic<bool> stop{true};
    auto grepped = grep_tool(Json{{"pattern", "hit"}}, dir.path(), &stop);
    ASSERT_TRUE(grepped);
    EXPECT_EQ(grepped->text, "Совпадений нет");
    auto globbed = glob_tool("**/*.txt", dir.path(), &stop);
    ASSERT_TRUE(globbed);
    EXPECT_EQ(globbed->meta, (Json{{"count", 1}}));
}

}  // namespace
}  // namespace kavra::agent::test
