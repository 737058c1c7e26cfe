#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "files_fixture.hpp"
#include "workspace/files/file_search.hpp"

namespace kavra::test {
namespace {

using workspace::files::parse_grep_line;

class FileSearch : public FilesPanelTest {
protected:
    std::vector<std::string> find(const std::string& query, Json limit = nullptr)
    {
        Json args = {{"root", root().string()}, {"query", query}};
        if (!limit.is_null())
            args["limit"] = limit;
        return ok("fs_find", args).get<std::vector<std::string>>();
    }
    Json grep(const std::string& query) { return ok("fs_grep", {{"root", root().string()}, {"query", query}}); }
};

TEST_F(FileSearch, NameMatchesComeBeforePathMatchesShorterFirst)
{
    put("src/main.rs");
    put("main.rs");
    put("lib/domain/x.rs");
    EXPECT_EQ(find("main"), (std::vector<std::string>{"main.rs", "src/main.rs", "lib/domain/x.rs"}));
    put("readme.md");
    EXPECT_EQ(find(" README "), (std::vector<std::string>{"readme.md"}));
    put("Notes.txt");
    put("notes.txt");
    EXPECT_EQ(find("notes"), (std::vector<std::string>{"Notes.txt", "notes.txt"}));
    EXPECT_EQ(find("   "), std::vector<std::string>{});
}

TEST_F(FileSearch, LimitDefaultsToThirtyAndCapsAtTwoHundred)
{
    for (int i = 0; i < 250; ++i)
        put("f" + std::to_string(i) + ".txt");
    EXPECT_EQ(find("f").size(), 30u);
    EXPECT_EQ(find("f", 500).size(), 200u);
    EXPECT_EQ(find("f", 0).size(), 0u);
}

TEST_F(FileSearch, HiddenAndIgnoredFilesAreNeverFound)
{
    git_init(root());
    put(".gitignore", "secret.txt\n");
    put(".env");
    put("secret.txt");
    put("public.txt");
    EXPECT_EQ(find("txt"), (std::vector<std::string>{"public.txt"}));
}

TEST_F(FileSearch, GrepIsLiteralAndCaseless)
{
    put("a.txt", "a+b here\naab\n");
    put("b.txt", "ЁЖик\n");
    auto hits = grep("a+b");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].at("path"), "a.txt");
    EXPECT_EQ(hits[0].at("line"), 1);
    auto cyrillic = grep("ёЖ");
    ASSERT_EQ(cyrillic.size(), 1u);
    EXPECT_EQ(cyrillic[0].at("text"), "ЁЖик");
    put("c.txt", "bad \xFF a+b\n");
    auto lossy = grep("a+B");
    ASSERT_EQ(lossy.size(), 2u);
    EXPECT_EQ(lossy[1].at("text"), "bad \xEF\xBF\xBD a+b");
    auto outcome = app_.invoke("fs_grep", {{"root", root().string()}, {"query", "ЁЖ"}});
    ASSERT_TRUE(outcome.text);
    EXPECT_EQ(*outcome.text, "[{\"path\":\"b.txt\",\"line\":1,\"text\":\"ЁЖик\"}]");
}

TEST_F(FileSearch, GrepSkipsBigAndBinaryFiles)
{
    struct Row {
        const char* name;
        std::string bytes;
        bool searched;
    };
    auto padded = [](std::size_t size, std::size_t zero_at) {
        std::string bytes(size, 'x');
        bytes.replace(0, 6, "needle");
        if (zero_at < size)
            bytes[zero_at] = '\0';
        return bytes;
    };
    const Row rows[] = {
        {"limit.txt", padded(2097152, std::string::npos), true},
        {"over.txt", padded(2097153, std::string::npos), false},
        {"zero-early.txt", padded(10000, 8191), false},
        {"zero-late.txt", padded(10000, 8192), true},
    };
    for (const auto& row : rows)
        put(row.name, row.bytes);
    std::set<std::string> found;
    for (const auto& hit : grep("needle"))
        found.insert(hit.at("path").get<std::string>());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(found.contains(row.name), row.searched);
    }
}

TEST_F(FileSearch, HitTextsAreTrimmedAndCutAndHitsStopAtTwoHundred)
{
    put("tabs.txt", "\t\t  wanted thing \r\n");
    std::string long_line = "wanted" + std::string(294, 'y');
    put("long.txt", long_line + "\n");
    auto tabs = grep("wanted thing");
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0].at("text"), "wanted thing");
    auto cut = grep("wantedyyy");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].at("text"), long_line.substr(0, 200));

    std::string many;
    for (int i = 0; i < 250; ++i)
        many += "match " + std::to_string(i) + "\n";
    put("many.txt", many);
    auto hits = grep("match");
    ASSERT_EQ(hits.size(), 200u);
    EXPECT_EQ(hits[199].at("line"), 200);
    EXPECT_EQ(hits[199].at("text"), "match 199");
}

TEST_F(FileSearch, GrepWalksFoldersInByteOrder)
{
    put("b/x.txt", "hit\n");
    put("a/y.txt", "one\nhit\n");
    put("C.txt", "hit\n");
    auto hits = grep("hit");
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].at("path"), "C.txt");
    EXPECT_EQ(hits[1].at("path"), "a/y.txt");
    EXPECT_EQ(hits[1].at("line"), 2);
    EXPECT_EQ(hits[2].at("path"), "b/x.txt");
}

// Both searches stop after the same number of walked entries (the root, folders and files), so
// neither can walk a whole disk. The tree is a chain of 60 folders, each holding only the next,
// with "z.txt" at its end: 62 entries, met in this order whatever order a folder lists.
TEST(FileSearchBound, FindAndGrepStopAtTheSameNumberOfEntries)
{
    TempDir project;
    std::filesystem::path deepest = project.path();
    for (int i = 0; i < 60; ++i)
        deepest /= "d" + std::to_string(i);
    std::filesystem::create_directories(deepest);
    write_file(deepest / "z.txt", "needle\n");
    struct Row {
        const char* name;
        std::size_t max_walked;
        bool found;
    };
    const Row rows[] = {
        {"every entry within the bound", 62, true},
        {"one entry over the bound", 61, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AppHarness app;
        app.app().manage(std::make_shared<workspace::files::FileSearchLimits>(
            workspace::files::FileSearchLimits{.max_walked = row.max_walked}));
        auto found = app.invoke("fs_find", {{"root", project.path().string()}, {"query", "z.txt"}});
        ASSERT_TRUE(found.ok()) << found.error.value_or("");
        EXPECT_EQ(found.result->size(), row.found ? 1u : 0u);
        auto hits = app.invoke("fs_grep", {{"root", project.path().string()}, {"query", "needle"}});
        ASSERT_TRUE(hits.ok()) << hits.error.value_or("");
        EXPECT_EQ(hits.result->size(), row.found ? 1u : 0u);
    }
}

// A search whose caller has gone stops its walk at the next entry.
TEST(FileSearchBound, GrepStopsWhenAskedTo)
{
    TempDir project;
    write_file(project / "a.txt", "needle\n");
    EXPECT_EQ(workspace::files::grep_local(project.path().string(), "needle").size(), 1u);
    const std::atomic<bool> stop{true};
    EXPECT_TRUE(workspace::files::grep_local(project.path().string(), "needle", workspace::files::find_max_walked, &stop)
                    .empty());
}

TEST(GrepLines, ParseStripsDotSlashAndNeedsTwoColonsAndANumber)
{
    auto hit = parse_grep_line("./src/a.rs:12:  let x = 1;");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->path, "src/a.rs");
    EXPECT_EQ(hit->line, 12u);
    EXPECT_EQ(hit->text, "let x = 1;");
    EXPECT_EQ(parse_grep_line("././b:+3:t")->path, "b");
    EXPECT_FALSE(parse_grep_line("a:x:y"));
    EXPECT_FALSE(parse_grep_line("a:b:3:c"));
    EXPECT_FALSE(parse_grep_line("a:3"));
    EXPECT_FALSE(parse_grep_line("a:-3:t"));
}

TEST_F(FileSearch, MissingRootGivesEmptyLists)
{
    EXPECT_EQ(ok("fs_find", {{"root", (root() / "nope").string()}, {"query", "a"}}), Json::array());
    EXPECT_EQ(ok("fs_grep", {{"root", (root() / "nope").string()}, {"query", "a"}}), Json::array());
}

}  // namespace
}  // namespace kavra::test
