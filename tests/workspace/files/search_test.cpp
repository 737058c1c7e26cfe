/*
 * Checks the search for files by name and the search in their text, mostly by sending fs_find and
 * fs_grep over real files in a temporary folder. The exact limits are pinned from both sides:
 * answers returned, file size, where a NUL byte makes a file binary, length of a hit's text, and
 * entries walked. The tests of the walking bound build their own application for each row and hand
 * it the limits before the first command. Two others go below the commands, calling the local grep
 * with a stop flag and the parser of grep's output directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "files_fixture.hpp"
#include "workspace/files/file_search.hpp"

namespace kavra::test {
namespace {

using workspace::files::parse_grep_line;

class FileSearch : public FilesPanelTest {
protected:
    // A null limit leaves the key out of the arguments, so the command's own default applies; a
    // given number is passed on even when it is 0 or too large.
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
    // The first two match in the file name and are ordered by length. The third matches only
    // through its folder, since "domain" contains "main", and so comes last.
    EXPECT_EQ(find("main"), (std::vector<std::string>{"main.rs", "src/main.rs", "lib/domain/x.rs"}));
    put("readme.md");
    // Blanks around the query are dropped and case does not count.
    EXPECT_EQ(find(" README "), (std::vector<std::string>{"readme.md"}));
    put("Notes.txt");
    put("notes.txt");
    // Two names of equal length, where the capital comes first. The test needs a file system that
    // tells the two names apart.
    EXPECT_EQ(find("notes"), (std::vector<std::string>{"Notes.txt", "notes.txt"}));
    // A query of blanks finds nothing, rather than matching all the files.
    EXPECT_EQ(find("   "), std::vector<std::string>{});
}

TEST_F(FileSearch, LimitDefaultsToThirtyAndCapsAtTwoHundred)
{
    // More files than the largest allowed answer, so both the default of 30 and the cap of 200
    // really cut the list.
    for (int i = 0; i < 250; ++i)
        put("f" + std::to_string(i) + ".txt");
    EXPECT_EQ(find("f").size(), 30u);
    EXPECT_EQ(find("f", 500).size(), 200u);
    // Zero is taken at its word and does not fall back to the default.
    EXPECT_EQ(find("f", 0).size(), 0u);
}

TEST_F(FileSearch, HiddenAndIgnoredFilesAreNeverFound)
{
    git_init(root());
    put(".gitignore", "secret.txt\n");
    put(".env");
    put("secret.txt");
    put("public.txt");
    // The query fits the name of secret.txt just as well, so it is the ignore rule that keeps that
    // file out.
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
    // Both letters differ in case from the file's "ЁЖ" or "ёж" forms in some way, so folding has
    // to work beyond ASCII.
    auto cyrillic = grep("ёЖ");
    ASSERT_EQ(cyrillic.size(), 1u);
    EXPECT_EQ(cyrillic[0].at("text"), "ЁЖик");
    // The byte FF never occurs in UTF-8. The line is still searched, and the answer carries
    // U+FFFD, the bytes EF BF BD, in its place.
    put("c.txt", "bad \xFF a+b\n");
    auto lossy = grep("a+B");
    ASSERT_EQ(lossy.size(), 2u);
    EXPECT_EQ(lossy[1].at("text"), "bad \xEF\xBF\xBD a+b");
    auto outcome = app_.invoke("fs_grep", {{"root", root().string()}, {"query", "ЁЖ"}});
    ASSERT_TRUE(outcome.text);
    // Compared as text to fix the order of the keys and to show that Cyrillic letters are sent as
    // they are, not as escapes.
    EXPECT_EQ(*outcome.text, "[{\"path\":\"b.txt\",\"line\":1,\"text\":\"ЁЖик\"}]");
}

TEST_F(FileSearch, GrepSkipsBigAndBinaryFiles)
{
    struct Row {
        const char* name;
        std::string bytes;
        bool searched;
    };
    // Builds a file of the given size that starts with the word to find. A position past the end,
    // such as npos, means that no NUL is put in.
    auto padded = [](std::size_t size, std::size_t zero_at) {
        std::string bytes(size, 'x');
        bytes.replace(0, 6, "needle");
        if (zero_at < size)
            bytes[zero_at] = '\0';
        return bytes;
    };
    // 2097152 bytes is 2 MiB: a file of exactly that size is searched and one byte more is not. A
    // NUL at index 8191 is the last of the first 8192 bytes and marks the file as binary; at index
    // 8192 it lies just past them and is not noticed.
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
    // 6 + 294 gives 300 characters, which the answer must cut to the first 200.
    std::string long_line = "wanted" + std::string(294, 'y');
    put("long.txt", long_line + "\n");
    auto tabs = grep("wanted thing");
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0].at("text"), "wanted thing");
    // The longer query keeps tabs.txt out, so the one hit is the long line.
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
    // Byte order puts the capital C (0x43) before a (0x61), so C.txt comes ahead of the folders.
    // The files are written in another order on purpose.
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

// Files are searched side by side, so a slow file at the front (the biggest one, its hits at the
// end) finishes after the ones behind it; the answer is still the hits of the files in walking
// order, cut at the 200th hit. The files are written in the reverse of that order, so the
// system's listing order cannot give it away.
TEST_F(FileSearch, GrepOfManyFilesKeepsWalkOrderAndStopsAtTwoHundred)
{
    struct Expected {
        std::string path;
        std::uint64_t line;
    };
    std::vector<Expected> expected;
    std::vector<std::pair<std::string, std::string>> files;
    for (int folder = 0; folder < 12; ++folder)
        for (int file = 0; file < 10; ++file) {
            // Runs from 0 to 119 in walking order, since the folder number is padded to two
            // digits: without that, d10 would sort before d2.
            const int index = folder * 10 + file;
            std::string path = "d" + std::string(folder < 10 ? "0" : "") + std::to_string(folder) + "/f"
                               + std::to_string(file) + ".txt";
            std::string text;
            std::uint64_t line = 1;
            // The 60000 lines of 27 bytes make 1,620,000 bytes, which stays under the 2,097,152
            // limit. A larger file would be skipped and its hits would be missing.
            if (index == 0) {
                // Nearly 2 MiB of lines before the hits.
                for (; line <= 60000; ++line)
                    text += "filler line of no interest\n";
            }
            // A file gets one, two or three hits by its index, so 120 files hold 40 * (1 + 2 + 3)
            // = 240.
            for (int hit = 0; hit <= index % 3; ++hit) {
                text += "plain\n  the Needle " + std::to_string(hit) + "\n";
                line += 2;
                expected.push_back({path, line - 1});
            }
            files.emplace_back(path, text);
        }
    // Guards the test itself: with 200 hits or fewer nothing would be cut.
    ASSERT_GT(expected.size(), 200u);
    expected.resize(200);
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        put(it->first, it->second);
    // Repeated because the timing of work done side by side varies from one run to the next.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto hits = grep("needle");
        ASSERT_EQ(hits.size(), 200u);
        for (std::size_t i = 0; i < hits.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(hits[i].at("path"), expected[i].path);
            EXPECT_EQ(hits[i].at("line"), expected[i].line);
            EXPECT_TRUE(hits[i].at("text").get<std::string>().starts_with("the Needle "));
        }
    }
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
    // The root, 60 folders and the file make 62 entries. The file is met last, so a bound of 61
    // stops just short of it.
    const Row rows[] = {
        {"every entry within the bound", 62, true},
        {"one entry over the bound", 61, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AppHarness app;
        // The limits are handed over before the first command, and each row has a fresh
        // application, so no bound carries over to the next.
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

// With many matching files the bound still cuts the walk at the same entry: the hits are those of
// the files met within it, in order, and none from past it.
TEST(FileSearchBound, GrepOfManyFilesStopsAtTheBound)
{
    TempDir project;
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        // Padding to two digits makes byte order agree with the order in this list, which the
        // check on the paths relies on.
        names.push_back("f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt");
        write_file(project / names.back(), "needle\n");
    }
    struct Row {
        const char* name;
        std::size_t max_walked;
        std::size_t hits;
    };
    // The root uses up one entry, so a bound of n leaves room for n - 1 files: 51 gives 50 hits.
    // Past 101 the tree itself is the limit.
    const Row rows[] = {
        {"the root alone", 1, 0},
        {"the first file", 2, 1},
        {"half the files", 51, 50},
        {"every file", 101, 100},
        {"far over the tree", 100000, 100},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AppHarness app;
        app.app().manage(std::make_shared<workspace::files::FileSearchLimits>(
            workspace::files::FileSearchLimits{.max_walked = row.max_walked}));
        auto hits = app.invoke("fs_grep", {{"root", project.path().string()}, {"query", "needle"}});
        ASSERT_TRUE(hits.ok()) << hits.error.value_or("");
        ASSERT_EQ(hits.result->size(), row.hits);
        for (std::size_t i = 0; i < row.hits; ++i)
            EXPECT_EQ(hits.result->at(i).at("path"), names[i]);
    }
}

// A search whose caller has gone stops its walk at the next entry.
TEST(FileSearchBound, GrepStopsWhenAskedTo)
{
    TempDir project;
    write_file(project / "a.txt", "needle\n");
    // The same search without the flag finds the file, so the empty answer below can only come
    // from the flag.
    EXPECT_EQ(workspace::files::grep_local(project.path().string(), "needle").size(), 1u);
    // Set before the search begins. The usual bound is passed along only because the flag comes
    // after it in the arguments.
    const std::atomic<bool> stop{true};
    EXPECT_TRUE(workspace::files::grep_local(project.path().string(), "needle", workspace::files::find_max_walked, &stop)
                    .empty());
}

TEST(GrepLines, NamesEndAtTheNulAndTheNumberMustRead)
{
    using workspace::files::split_named_lines;
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes, which would otherwise end the strings. Where a digit
    // follows the NUL the literal is split, because "\012" would be read as one octal escape, a
    // newline.
    const std::string output = "./src/a.rs\0"s + "12:  let x = 1;\n" + "././b\0+3:t\n"s + "--\n" + "./new\nline:9\0"s
        + "4:a:b\n" + "a\0x:y\n"s + "a\0-3:t\n"s + "a\0"s + "7\n" + "./cut\0"s + "5:no line end";
    const auto lines = split_named_lines(output);
    // Eight records are written, but the last has no line end and is dropped as cut off.
    ASSERT_EQ(lines.size(), 7u);
    // The separator that grep prints between groups has no NUL, so it has no name and stays whole
    // in the rest.
    EXPECT_EQ(lines[2].path, "");
    EXPECT_EQ(lines[2].rest, "--");
    // The name ends at the NUL alone, so neither the newline nor the ":9" in it is taken for a
    // border.
    EXPECT_EQ(lines[3].path, "./new\nline:9");
    struct Row {
        std::size_t index;
        std::optional<std::string> path;
        std::uint64_t line = 0;
        std::string text;
    };
    // Leading "./" parts are removed, however many there are in these rows, and "+3" reads as 3.
    // Only the first colon after the number separates, so "a:b" stays whole. No hit comes from the
    // separator, from "x" or "-3" as a number, or from a number without a colon.
    const Row rows[] = {
        {0, "src/a.rs", 12, "let x = 1;"},
        {1, "b", 3, "t"},
        {2, std::nullopt},
        {3, "new\nline:9", 4, "a:b"},
        {4, std::nullopt},
        {5, std::nullopt},
        {6, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.index);
        auto hit = parse_grep_line(lines[row.index]);
        ASSERT_EQ(hit.has_value(), row.path.has_value());
        if (!hit)
            continue;
        EXPECT_EQ(hit->path, *row.path);
        EXPECT_EQ(hit->line, row.line);
        EXPECT_EQ(hit->text, row.text);
    }
}

TEST_F(FileSearch, MissingRootGivesEmptyLists)
{
    // A root that does not exist is answered with an empty list, not with an error.
    EXPECT_EQ(ok("fs_find", {{"root", (root() / "nope").string()}, {"query", "a"}}), Json::array());
    EXPECT_EQ(ok("fs_grep", {{"root", (root() / "nope").string()}, {"query", "a"}}), Json::array());
}

}  // namespace
}  // namespace kavra::test
