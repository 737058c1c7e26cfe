#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "agent/tools/local_files.hpp"
#include "agent/tools/local_write.hpp"
#include "support/temp_dir.hpp"

namespace kavra::agent {
namespace {

namespace fs = std::filesystem;

TEST(LocalWrite, CreatesFoldersAndKeepsTheMode)
{
    test::TempDir dir;
    auto path = dir / "a" / "b" / "c.txt";
    ASSERT_TRUE(write_local_file(path, "one"));
    EXPECT_EQ(test::read_file(path), "one");

    ::chmod(path.c_str(), 0751);
    ASSERT_TRUE(write_local_file(path, "two"));
    EXPECT_EQ(test::read_file(path), "two");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    for (const auto& entry : fs::directory_iterator(dir / "a" / "b"))
        EXPECT_EQ(entry.path().filename(), "c.txt") << "no temporary file is left behind";
}

TEST(LocalWrite, WritesThroughALinkAndInPlaceForHardLinks)
{
    test::TempDir dir;
    test::write_file(dir / "real.txt", "old");
    fs::create_symlink(dir / "real.txt", dir / "link.txt");
    ASSERT_TRUE(write_local_file(dir / "link.txt", "new"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    EXPECT_EQ(test::read_file(dir / "real.txt"), "new");

    test::write_file(dir / "one.txt", "old");
    fs::create_hard_link(dir / "one.txt", dir / "two.txt");
    ASSERT_TRUE(write_local_file(dir / "one.txt", "shared"));
    EXPECT_EQ(test::read_file(dir / "two.txt"), "shared");
}

TEST(LocalWrite, FailureKeepsTheOldContent)
{
    test::TempDir dir;
    auto path = dir / "keep.txt";
    test::write_file(path, "precious");
    std::string bytes(1000, 'z');
    auto written = write_local_file(path, bytes, WriteFault{500});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message.starts_with("не удалось записать " + path.string() + ": "));
    EXPECT_EQ(test::read_file(path), "precious");
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "keep.txt");
}

TEST(LocalWrite, FileInPlaceOfAFolder)
{
    test::TempDir dir;
    test::write_file(dir / "blocker", "x");
    auto written = write_local_file(dir / "blocker" / "sub" / "a.txt", "y");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message.starts_with("не удалось создать папку " + (dir / "blocker" / "sub").string() + ": "))
        << written.error().message;
}

TEST(LocalStat, StampsCarryNanosecondsAndKinds)
{
    test::TempDir dir;
    test::write_file(dir / "f", "abc");
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    auto stat = stat_local_file(dir / "f");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->size, 3u);
    EXPECT_EQ(stat->modified->time_since_epoch(),
              std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
    EXPECT_EQ(stat_local_file(dir / "none").error().kind, FileErrorKind::not_found);
    EXPECT_EQ(read_local_file(dir.path()).error().kind, FileErrorKind::is_directory);
}

}  // namespace
}  // namespace kavra::agent
