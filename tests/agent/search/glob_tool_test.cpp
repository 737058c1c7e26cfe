/*
 * Runs the glob tool on small trees of files and compares its answer: the listed paths, the error
 * texts and the count in the metadata. Files are made with put() and given times with stamp()
 * where the order of the list matters; execute() then makes the call. The last test needs no
 * files: it checks how a text naming file types becomes a list of globs.
 */
#include "agent/tools/search/glob_tool.hpp"

#include "agent/tools/search/file_types.hpp"
#include "search_fixture.hpp"

namespace kavra::agent::test {
namespace {

class GlobTool : public SearchFixture {};

TEST_F(GlobTool, MatchesPatternsRelativeToTheFolder)
{
    put("main.rs");
    put("src/lib.rs");
    stamp("main.rs", 20);
    stamp("src/lib.rs", 10);
    struct Row {
        std::string pattern;
        std::string text;
        int count;
    };
    const std::string main_rs = path_of("main.rs") + "\n";
    const std::string lib_rs = path_of("src/lib.rs") + "\n";
    const Row rows[] = {
        {"*.rs", main_rs, 1},
        {"**/*.rs", main_rs + lib_rs, 2},
        {"*.RS", "Ничего не найдено", 0},
        {path_of("src") + "/*.rs", lib_rs, 1},
        {"src/*.rs", lib_rs, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pattern);
        ToolOutcome out = execute("Glob", Json{{"pattern", row.pattern}});
        EXPECT_FALSE(out.is_error);
        EXPECT_EQ(out.text, row.text);
        EXPECT_EQ(out.meta, (Json{{"count", row.count}}));
    }
}

TEST_F(GlobTool, SaysWhatIsWrongWithTheCall)
{
    put("main.rs");
    ToolOutcome bad = execute("Glob", Json{{"pattern", "["}});
    EXPECT_TRUE(bad.is_error);
    EXPECT_TRUE(bad.text.starts_with("неверный шаблон: ")) << bad.text;
    EXPECT_GT(bad.text.size(), std::string("неверный шаблон: ").size());

    // The path exists but is a file, and that counts as a missing folder.
    ToolOutcome file = execute("Glob", Json{{"pattern", "*"}, {"path", "main.rs"}});
    EXPECT_TRUE(file.is_error);
    EXPECT_EQ(file.text, "папки нет: " + path_of("main.rs") + " — рядом есть похожие: main.rs");

    ToolOutcome missing = execute("Glob", Json{{"path", "."}});
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.text, "не задано поле «pattern»");
}

TEST_F(GlobTool, ListsAHundredNewestFirstAndCountsTheRest)
{
    for (int i = 0; i < 150; ++i) {
        const std::string name = "f" + std::to_string(1000 + i) + ".txt";
        put(name);
        stamp(name, i);
    }
    ToolOutcome out = execute("Glob", Json{{"pattern", "*.txt"}});
    std::string expected;
    // The stamps run from 0 to 149, so the newest hundred are 149 down to 50; the other 50 only
    // appear as a number in the closing line, while the count gives all 150.
    for (int i = 149; i >= 50; --i)
        expected += path_of("f" + std::to_string(1000 + i) + ".txt") + "\n";
    expected += "… и ещё 50 — уточните шаблон или папку\n";
    EXPECT_EQ(out.text, expected);
    EXPECT_EQ(out.meta, (Json{{"count", 150}}));
}

// Compared as plain text, `a-b.rs` would come first, because '-' sorts before '/'. Compared by
// components, the folder `a` is a prefix of `a-b.rs` and comes first.
TEST_F(GlobTool, EqualTimesSortByPathComponents)
{
    put("a-b.rs");
    put("a/b.rs");
    put("new.rs");
    stamp("a-b.rs", 5);
    stamp("a/b.rs", 5);
    stamp("new.rs", 9);
    ToolOutcome out = execute("Glob", Json{{"pattern", "**/*.rs"}});
    EXPECT_EQ(out.text, path_of("new.rs") + "\n" + path_of("a/b.rs") + "\n" + path_of("a-b.rs") + "\n");
}

TEST_F(GlobTool, LeavesOutIgnoredHiddenAndLinkedFiles)
{
    ASSERT_EQ(std::system(("git init -q " + quoted(dir.path().string())).c_str()), 0);
    put(".gitignore", "node_modules/\n");
    put("node_modules/m.js");
    put(".hidden.js");
    put("app.js");
    fs::create_symlink(at("app.js"), at("link.js"));
    ToolOutcome out = execute("Glob", Json{{"pattern", "**/*.js"}});
    EXPECT_EQ(out.text, path_of("app.js") + "\n");
}

TEST(FileTypeMatcher, GivesTheGlobsOfTypesAndExtensions)
{
    struct Row {
        const char* text;
        std::vector<std::string> globs;
    };
    // An empty list, as for "all", is a valid answer and not a failure. Commas and `|` part the
    // names, braces are dropped, and a leading dot or capitals make no difference: `{js|.TS}`
    // gives the globs of js, then those of ts.
    const Row rows[] = {
        {"*.rs, ts", {"*.rs", "*.ts", "*.tsx", "*.cts", "*.mts"}},
        {"vue", {"*.vue"}},
        {"tsx", {"*.tsx"}},
        {"golang", {"*.go"}},
        {"py,python", {"*.py", "*.pyi"}},
        {"all", {}},
        {"{js|.TS}", {"*.js", "*.jsx", "*.vue", "*.cjs", "*.mjs", "*.ts", "*.tsx", "*.cts", "*.mts"}},
        {"md", {"*.markdown", "*.md", "*.mdown", "*.mdwn", "*.mkd", "*.mkdn", "*.mdx"}},
        {"docker", {"*Dockerfile*"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        auto globs = file_type_matcher(row.text);
        ASSERT_TRUE(globs) << globs.error().message;
        EXPECT_EQ(*globs, row.globs);
    }
    auto bad = file_type_matcher(" my type! ");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "непонятный type «my type!»: укажите язык — ts (вместе с .tsx), js (вместе с .jsx), py, go, rust, java… — "
              "или расширение файла (tsx, vue); несколько — через запятую");
}

}  // namespace
}  // namespace kavra::agent::test
