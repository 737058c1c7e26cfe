/*
 * Tests a list, kept in a JSON file, that ties a folder to the fingerprint it was trusted with.
 * The table test writes a starting file, applies changes, compares the resulting bytes and then
 * asks about folders, going through the file at each step. The other two tests look at a write
 * that fails and at many threads changing one list. Being listed and matching are separate
 * answers: a folder can be present while its fingerprint does not match.
 */
#include "core/trust_list.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/store.hpp"

namespace kavra {
namespace {

namespace fs = std::filesystem;

class TrustListTest : public testing::Test {
protected:
    TrustListTest()
    {
        std::string pattern = (fs::temp_directory_path() / "kavra-trust-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        // Only the folder is created; the list itself does not exist until a test or the code
        // under test writes it.
        file_ = dir_ / "trusted-mcp.json";
    }
    ~TrustListTest() override
    {
        // The error code keeps a failed cleanup from throwing a filesystem error out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
    fs::path file_;
};

struct Change {
    const char* folder;
    // No value removes the folder's entry; a value adds or replaces it.
    std::optional<std::string_view> fingerprint;
};

struct Query {
    const char* folder;
    std::string_view fingerprint;
    bool contains;
    bool matches;
};

TEST_F(TrustListTest, ChangesAndQueries)
{
    // The fields stand in the order in which they are used: starting file, changes, expected
    // bytes, questions.
    struct Row {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::vector<Change> changes;
        std::optional<std::string> after;  // none: the file is not checked
        std::vector<Query> queries;
    };
    // Expected text is indented by two spaces but has no final line feed, unlike the output of
    // `write_pretty_json`. Folder text is compared as written, so "/p" and "/p/" are two entries.
    // A list that cannot be read as an object acts as an empty one, and the next change replaces
    // it.
    const Row rows[] = {
        {"missing file trusts nothing", std::nullopt, {}, std::nullopt, {{"/p", "f", false, false}}},
        {"setting on a missing file creates it with one entry",
         std::nullopt,
         {{"/p", "f1"}},
         "{\n  \"/p\": \"f1\"\n}",
         {{"/p", "f1", true, true}, {"/p", "f2", true, false}}},
        {"removing the last entry leaves {}",
         R"({"/p":"f"})",
         {{"/p", std::nullopt}},
         "{}",
         {{"/p", "f", false, false}}},
        {"removing an absent entry on a missing file writes {}", std::nullopt, {{"/p", std::nullopt}}, "{}", {}},
        {"removing an absent entry rewrites the rest in key order",
         R"({"/b":"2","/a":"1"})",
         {{"/c", std::nullopt}},
         "{\n  \"/a\": \"1\",\n  \"/b\": \"2\"\n}",
         {}},
        {"a value that is not text counts as present but never matches",
         R"({"/p":5})",
         {},
         std::nullopt,
         {{"/p", "5", true, false}}},
        {"an empty fingerprint never matches, not even an empty entry",
         R"({"/p":""})",
         {},
         std::nullopt,
         {{"/p", "", true, false}}},
        {"a trailing separator is another folder",
         std::nullopt,
         {{"/p", "a"}, {"/p/", "b"}},
         "{\n  \"/p\": \"a\",\n  \"/p/\": \"b\"\n}",
         {{"/p/", "b", true, true}, {"/p", "b", true, false}}},
        {"a damaged list reads empty and is replaced",
         "{\"/p\":",
         {{"/q", "f"}},
         "{\n  \"/q\": \"f\"\n}",
         {{"/p", "", false, false}}},
        {"a list that is not an object reads empty", R"(["/p"])", {}, std::nullopt, {{"/p", "x", false, false}}},
        {"a list that is not UTF-8 reads empty", "{\"/p\":\"\xff\"}", {}, std::nullopt, {{"/p", "\xff", false, false}}},
        {"a folder that is not UTF-8 is keyed with U+FFFD",
         std::nullopt,
         {{"/\xff", "f"}},
         "{\n  \"/\xEF\xBF\xBD\": \"f\"\n}",
         {{"/\xff", "f", true, true}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows share one path, so the last row's list must go first. Removing a missing file
        // is not an error.
        fs::remove(file_);
        if (row.before)
            std::ofstream(file_, std::ios::binary) << *row.before;
        for (const auto& change : row.changes)
            ASSERT_TRUE(trust_list_set(file_, change.folder, change.fingerprint));
        if (row.after) {
            auto text = read_text_file(file_);
            ASSERT_TRUE(text);
            EXPECT_EQ(*text, *row.after);
        }
        for (const auto& query : row.queries) {
            SCOPED_TRACE(query.folder);
            EXPECT_EQ(trust_list_contains(file_, query.folder), query.contains);
            EXPECT_EQ(trust_list_matches(file_, query.folder, query.fingerprint), query.matches);
        }
    }
}

TEST_F(TrustListTest, FailedWriteKeepsTheListAndGivesTheSystemText)
{
    // Written before the fault is set up, so there is an entry to lose.
    ASSERT_TRUE(trust_list_set(file_, "/p", "f"));
    // The writer's own seam fails the write before the rename.
    ScopedAtomicWriteFault fault({.fail_after_bytes = 1, .only_for = file_});
    auto set = trust_list_set(file_, "/q", "g");
    ASSERT_FALSE(set);
    EXPECT_FALSE(set.error().message.empty());
    // The old entry is still found and the new one is not, so the failed write left the list as it
    // was.
    EXPECT_TRUE(trust_list_matches(file_, "/p", "f"));
    EXPECT_FALSE(trust_list_contains(file_, "/q"));
}

TEST_F(TrustListTest, ConcurrentChangesLoseNothing)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value: the loop goes on changing it while the thread runs.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                // No two changes share a folder, so a missing entry can only mean that one thread
                // wrote back a list it had read before another thread's change.
                std::string folder = "/project/" + std::to_string(t) + "/" + std::to_string(i);
                // A failed ASSERT here leaves only this thread's function; the main thread still
                // joins the rest.
                ASSERT_TRUE(trust_list_set(file_, folder, "fp-" + folder));
            }
        });
    }
    // The threads use `file_` through `this`, so they must end before the list is checked and
    // before the fixture is destroyed.
    for (auto& thread : threads)
        thread.join();
    Json list = trust_list_read(file_);
    // 8 threads with 25 folders each make 200 entries. The loop after it also checks that each
    // folder kept its own fingerprint.
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kThreads * kEach));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            std::string folder = "/project/" + std::to_string(t) + "/" + std::to_string(i);
            EXPECT_TRUE(trust_list_matches(file_, folder, "fp-" + folder)) << folder;
        }
    }
}

}  // namespace
}  // namespace kavra
