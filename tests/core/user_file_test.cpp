#include "core/user_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "support/temp_dir.hpp"

namespace kavra {
namespace {

class UserFileTest : public ::testing::Test {
protected:
    std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }
    test::TempDir dir_;
};

TEST_F(UserFileTest, RefusesWhatIsNoRegularFileWithoutWaiting)
{
    test::write_file(path("plain.txt"), "text");
    std::filesystem::create_directories(path("folder"));
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
    std::filesystem::create_symlink(path("plain.txt"), path("link"));
    std::filesystem::create_symlink("/dev/zero", path("zero-link"));
    struct Row {
        const char* name;
        std::filesystem::path path;
        FollowLinks follow;
        UserFileFault fault;
        int error_number;
    };
    const Row rows[] = {
        {"missing", path("none"), FollowLinks::yes, UserFileFault::missing, ENOENT},
        {"a file as a folder", path("plain.txt/inner"), FollowLinks::yes, UserFileFault::missing, ENOTDIR},
        {"folder", path("folder"), FollowLinks::yes, UserFileFault::folder, 0},
        // O_NONBLOCK: the open returns at once with no writer; fstat then refuses it.
        {"FIFO with no writer", path("pipe"), FollowLinks::yes, UserFileFault::not_regular, 0},
        {"endless device", "/dev/zero", FollowLinks::yes, UserFileFault::not_regular, 0},
        {"link to a device", path("zero-link"), FollowLinks::yes, UserFileFault::not_regular, 0},
        {"link where links are refused", path("link"), FollowLinks::no, UserFileFault::link, ELOOP},
        // Cut at the NUL the path would name plain.txt.
        {"a NUL in the path", path("plain.txt").string() + std::string("\0.png", 5), FollowLinks::yes,
         UserFileFault::system, EINVAL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = read_user_file(row.path, 1024, row.follow);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().fault, row.fault);
        EXPECT_EQ(read.error().error_number, row.error_number);
    }
    auto followed = read_user_file(path("link"), 1024, FollowLinks::yes);
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->bytes, "text");
}

TEST_F(UserFileTest, ReadsAtMostOneBytePastTheCap)
{
    const std::string body(200'000, 'x');
    test::write_file(path("body"), body);
    struct Row {
        const char* name;
        std::uint64_t cap;
        std::size_t size;
        bool over_cap;
    };
    const Row rows[] = {
        {"cap above the size", 300'000, 200'000, false},
        {"cap exactly the size", 200'000, 200'000, false},
        {"cap one below", 199'999, 200'000, true},
        // Far over: the read stops one byte past, whatever the file holds.
        {"small cap", 10, 11, true},
        {"cap zero", 0, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = read_user_file(path("body"), row.cap);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->bytes.size(), row.size);
        EXPECT_EQ(read->over_cap, row.over_cap);
        EXPECT_EQ(read->bytes, body.substr(0, row.size));
    }
    test::write_file(path("empty"), "");
    auto empty = read_user_file(path("empty"), 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bytes, "");
    EXPECT_FALSE(empty->over_cap);
}

// A file whose length says little (a /proc file reports 0) is still read to its end, and one
// that is far longer than its cap costs no more than the cap: a 1 GiB sparse file with a
// 1 MiB cap.
TEST_F(UserFileTest, TheCapHoldsWhateverTheLengthSays)
{
    auto status = read_user_file("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->over_cap);
    EXPECT_NE(status->bytes.find("Name:"), std::string::npos);

    const int fd = ::open(path("huge").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
    auto huge = read_user_file(path("huge"), 1 << 20);
    ASSERT_TRUE(huge);
    EXPECT_TRUE(huge->over_cap);
    EXPECT_EQ(huge->bytes.size(), (std::size_t{1} << 20) + 1);
    EXPECT_LE(huge->bytes.capacity(), (std::size_t{1} << 20) + 64);
}

}  // namespace
}  // namespace kavra
