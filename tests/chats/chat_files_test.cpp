#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "chats/chat_files.hpp"
#include "core/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace kavra::chats {
namespace {

using kavra::test::read_file;
using kavra::test::TempDir;
using kavra::test::write_file;

// The comparing read must tell any difference, wherever it lies, and then give the whole file.
TEST(DiskChatFiles, ReadUnlessGivesTheBytesOnlyWhenTheyDiffer)
{
    TempDir dir;
    auto files = make_disk_chat_files();
    // Longer than one piece of the comparing read, so differences fall in later pieces too.
    std::string known(200000, 'a');
    known[150000] = 'b';
    struct Row {
        const char* name;
        std::string on_disk;
        bool same;
    };
    std::string late = known;
    late[199999] = 'z';
    std::string early = known;
    early[0] = 'z';
    const Row rows[] = {
        {"same bytes", known, true},
        {"first byte differs", early, false},
        {"last byte differs", late, false},
        {"one byte longer", known + "x", false},
        {"one byte shorter", known.substr(0, known.size() - 1), false},
        {"empty", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(dir.path() / "c.jsonl", row.on_disk);
        auto got = files->read_unless(dir.path() / "c.jsonl", known);
        ASSERT_TRUE(got);
        EXPECT_EQ(!got->has_value(), row.same);
        if (*got) {
            EXPECT_EQ(**got, row.on_disk);
        }
    }

    write_file(dir.path() / "empty.jsonl", "");
    auto empty = files->read_unless(dir.path() / "empty.jsonl", "");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    auto missing = files->read_unless(dir.path() / "gone.jsonl", known);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::not_found);
}

TEST(DiskChatFiles, WriteCacheReplacesWholeAndLeavesNoTemporaryFile)
{
    TempDir dir;
    auto files = make_disk_chat_files();
    auto index = dir.path() / "chats" / "index.json";
    ASSERT_TRUE(files->write_cache(index, "[1]"));  // the folder is created
    ASSERT_TRUE(files->write_cache(index, "[]"));
    EXPECT_EQ(read_file(index), "[]");
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "chats"))
            out.insert(entry.path().filename().string());
        return out;
    };
    EXPECT_EQ(names(), std::set<std::string>{"index.json"});

    // A folder where the file should be: the rename fails and nothing is left behind.
    std::filesystem::create_directories(dir.path() / "chats" / "blocked.json" / "x");
    auto blocked = files->write_cache(dir.path() / "chats" / "blocked.json", "[]");
    EXPECT_FALSE(blocked);
    EXPECT_EQ(names(), (std::set<std::string>{"blocked.json", "index.json"}));

    // A failed write through the writer's seam keeps the old cache.
    ScopedAtomicWriteFault fault({.fail_after_bytes = 1, .only_for = index});
    EXPECT_FALSE(files->write_cache(index, "[1,2,3]"));
    EXPECT_EQ(read_file(index), "[]");
    EXPECT_EQ(names(), (std::set<std::string>{"blocked.json", "index.json"}));
}

}  // namespace
}  // namespace kavra::chats
