/*
 * Checks folder listings in two ways: `fs_list` is called through the dispatcher on a temporary
 * project built by the fixture, and the remote listing parser is fed a hand-written byte string,
 * so no remote host is needed. The local tests compare names with flags, where "/" marks a folder
 * and "!" an ignored entry, which lets one list check order, kind and ignoring together.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "files_fixture.hpp"
#include "workspace/files/folder_listing.hpp"
#include "workspace/remote/remote_target.hpp"

namespace kavra::test {
namespace {

using workspace::RemoteKind;
using workspace::RemotePath;
using workspace::RemoteTarget;
using workspace::files::parse_remote_listing;

class FolderListing : public FilesPanelTest {};

// Only "build" is named in .gitignore, yet .git is marked as ignored too, while .DS_Store is
// missing from the list altogether.
TEST_F(FolderListing, RepositoryMarksGitAndIgnoredEntriesAndDropsDsStore)
{
    git_init(root());
    put(".gitignore", "build\n");
    folder("build");
    put(".env", "A=1\n");
    put(".DS_Store", "junk");
    auto entries = ok("fs_list", {{"path", root().string()}});
    EXPECT_EQ(listed(entries), (std::vector<std::string>{".git/!", "build/!", ".env", ".gitignore"}));
    EXPECT_EQ(entries[2].at("path"), (root() / ".env").string());
    // "A=1\n" is 4 bytes; a folder reports 0 whatever it holds.
    EXPECT_EQ(entries[2].at("size"), 4);
    EXPECT_EQ(entries[0].at("size"), 0);
}

// No git_init here, so .gitignore has no effect and a.log stays unmarked, while .ignore still
// marks b.log.
TEST_F(FolderListing, OutsideRepositoryOnlyIgnoreFilesCount)
{
    put(".gitignore", "a.log\n");
    put(".ignore", "b.log\n");
    put("a.log");
    put("b.log");
    auto entries = ok("fs_list", {{"path", root().string()}});
    EXPECT_EQ(listed(entries), (std::vector<std::string>{".gitignore", ".ignore", "a.log", "b.log!"}));
}

TEST_F(FolderListing, KeysComeInOrder)
{
    put("a.txt", "hello");
    auto outcome = app_.invoke("fs_list", {{"path", root().string()}});
    ASSERT_TRUE(outcome.text) << outcome.error.value_or("");
    // The raw text is compared, not parsed values, so a change in the order of the keys fails
    // here.
    EXPECT_EQ(*outcome.text, "[{\"name\":\"a.txt\",\"path\":" + Json((root() / "a.txt").string()).dump()
                                 + ",\"dir\":false,\"size\":5,\"ignored\":false}]");
}

TEST_F(FolderListing, FoldersFirstThenCaselessNamesStable)
{
    // The enumeration order of A and a is the system's; both keep it between themselves.
    put("b");
    put("A");
    put("a");
    folder("Z");
    folder("y");
    auto names = listed(ok("fs_list", {{"path", root().string()}}));
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "y/");
    EXPECT_EQ(names[1], "Z/");
    EXPECT_TRUE((names[2] == "A" && names[3] == "a") || (names[2] == "a" && names[3] == "A"));
    EXPECT_EQ(names[4], "b");

    // The paths "1" and "2" tell apart two names that differ only by case. Both input orders are
    // tried, since a sort that broke the tie by case would pass one of them and fail the other.
    std::vector<workspace::files::FileEntry> same = {{"A", "1", false, 0, false}, {"a", "2", false, 0, false}};
    workspace::files::sort_entries(same);
    EXPECT_EQ(same[0].path, "1");
    same = {{"a", "2", false, 0, false}, {"A", "1", false, 0, false}};
    workspace::files::sort_entries(same);
    EXPECT_EQ(same[0].path, "2");
}

TEST_F(FolderListing, LinksAreFollowedForTheirKind)
{
    folder("real");
    std::filesystem::create_directory_symlink(root() / "real", root() / "alias");
    std::filesystem::create_symlink(root() / "nowhere", root() / "dangling");
    auto names = listed(ok("fs_list", {{"path", root().string()}}));
    // A link to a folder is listed as a folder, and a link whose target does not exist is left
    // out.
    EXPECT_EQ(names, (std::vector<std::string>{"alias/", "real/"}));
}

TEST_F(FolderListing, MissingFolderFails)
{
    auto missing = (root() / "nope").string();
    EXPECT_EQ(failure("fs_list", {{"path", missing}}),
              "не удалось открыть папку " + missing + ": нет такого файла или папки");
}

TEST(RemoteListingLines, ParsesKindsSizesAndRefusesEscapingNames)
{
    using namespace std::string_literals;
    RemotePath folder{RemoteTarget{RemoteKind::ssh, "h", std::nullopt, std::nullopt}, "/srv/app"};
    // Records end with a NUL; the ignored names follow a lone "I".
    auto entries = parse_remote_listing("junk\0E\tf\tabc\tx.txt\0E\tl\t12\tl\0E\tf\t3\ta\tb\0E\td\t0\t..\0"
                                        "E\td\t0\t.\0E\tf\t1\tevil/../../etc\0E\tf\t1\0"
                                        "E\td\t0\t.git\0E\tf\t+7\tkeep.log\0E\tf\t2\tline\nbreak\0E\tf\t1\t.DS_Store\0"
                                        "I\0keep.log\0line\nbreak\0"s,
                                        folder);
    // Six records survive. Dropped are "junk", which has no "E" mark, the names "." and "..", the
    // name with slashes, the record with no name field, and .DS_Store.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].name, "x.txt");
    // A size that is not a number, "abc", is read as 0 and the entry is kept.
    EXPECT_EQ(entries[0].size, 0u);
    EXPECT_EQ(entries[0].path, "ssh://h/srv/app/x.txt");
    EXPECT_EQ(entries[1].name, "l");
    EXPECT_FALSE(entries[1].dir);
    EXPECT_EQ(entries[1].size, 12u);
    // The name is everything after the third tab, so a tab inside it survives.
    EXPECT_EQ(entries[2].name, "a\tb");
    EXPECT_EQ(entries[3].name, ".git");
    // .git counts as ignored even though the names after "I" do not include it.
    EXPECT_TRUE(entries[3].ignored);
    EXPECT_TRUE(entries[3].dir);
    EXPECT_EQ(entries[4].size, 7u);
    EXPECT_TRUE(entries[4].ignored);
    EXPECT_EQ(entries[5].name, "line\nbreak");
    // NUL endings let a line break stand inside a name, both in its record and in the ignored list
    // it is matched against.
    EXPECT_TRUE(entries[5].ignored);

    RemotePath top{RemoteTarget{RemoteKind::ssh, "h", std::nullopt, std::nullopt}, "/"};
    auto at_root = parse_remote_listing("E\tf\t1\tx\0"s, top);
    ASSERT_EQ(at_root.size(), 1u);
    EXPECT_EQ(at_root[0].path, "ssh://h/x");
}

}  // namespace
}  // namespace kavra::test
