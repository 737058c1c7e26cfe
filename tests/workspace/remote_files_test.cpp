/*
 * Checks remote file access on two levels: RemoteFiles driven against a shell runner that works in
 * a local temporary folder, and the parsers and path helpers fed with literal text. The fixture's
 * tests set up or inspect the disk directly and use the coroutine interface for the operation
 * under test, with run_now waiting for its outcome. The parser tests need neither runtime nor
 * disk, since they only turn answer bytes into a value or a refusal.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "support/agent/local_sh_runner.hpp"
#include "support/temp_dir.hpp"
#include "workspace/remote/remote_files.hpp"

namespace kavra::workspace {
namespace {

// Blocks the calling thread until the coroutine ends, and get() rethrows what the coroutine threw.
// Call it from outside the runtime's threads, because the wait would occupy one that the coroutine
// may need.
template<typename T>
T run_now(Runtime& runtime, asio::awaitable<T> op)
{
    return asio::co_spawn(runtime.executor(), std::move(op), asio::use_future).get();
}

class RemoteFilesTest : public ::testing::Test {
protected:
    // Members are built from top to bottom: runner and files both take paths from dir, and files
    // also takes runner, so this order must stay.
    Runtime runtime{Runtime::Threads{2, 2}};
    test::TempDir dir;
    std::shared_ptr<test::LocalShRunner> runner =
        std::make_shared<test::LocalShRunner>(dir.path(), (dir.path() / "home").string());
    RemoteFiles files{runner, RemoteTarget{RemoteKind::ssh, "host", std::nullopt, std::nullopt}, dir.path().string(),
                      (dir.path() / "home").string()};
};

TEST_F(RemoteFilesTest, StatsFoldersFilesAndMissingPaths)
{
    test::write_file(dir / "a.txt", std::string(512, 'x'));
    auto folder = run_now(runtime, files.stat(dir.path()));
    ASSERT_TRUE(folder);
    // A folder reports size 0 and no time; only a file carries both.
    EXPECT_TRUE(folder->is_dir);
    EXPECT_EQ(folder->size, 0u);
    EXPECT_FALSE(folder->modified);

    auto file = run_now(runtime, files.stat(dir / "a.txt"));
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->is_dir);
    EXPECT_EQ(file->size, 512u);
    EXPECT_TRUE(file->modified);

    auto missing = run_now(runtime, files.stat(dir / "nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FileErrorKind::not_found);
}

TEST(RemoteStat, ReadsTheAnswer)
{
    struct Row {
        const char* name;
        std::string out;
        bool ok;
        std::uint64_t size = 0;
        std::optional<std::int64_t> seconds = std::nullopt;
        std::string error = "";
    };
    // The line after "f" holds seconds, then size: "60 512" gives time 60 and size 512. A token
    // that is no number is passed over, and a lone "60" is taken as the time, leaving the size at
    // 0.
    const Row rows[] = {
        {"gnu numbers", "f\n60 512\n", true, 512, 60},
        {"junk token skipped", "f\nx 60 512\n", true, 512, 60},
        {"no stat program", "f\n", true, 0, std::nullopt},
        {"one number", "f\n60\n", true, 0, 60},
        {"empty answer", "", false, 0, std::nullopt, "сервер ответил непонятно: oops"},
        {"shell error", "sh: 1: syntax error\n", false, 0, std::nullopt,
         "сервер ответил непонятно: sh: 1: syntax error\noops"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RemoteOutput output;
        output.stdout_bytes = row.out;
        // Every row gets the same stderr: a readable answer ignores it, while an unreadable one
        // has it appended after stdout in the message.
        output.stderr_text = "oops";
        auto stat = parse_remote_stat(output);
        ASSERT_EQ(stat.has_value(), row.ok);
        if (!row.ok) {
            EXPECT_EQ(stat.error().message, row.error);
            continue;
        }
        EXPECT_EQ(stat->size, row.size);
        if (row.seconds)
            EXPECT_EQ(stat->modified, FileStamp(std::chrono::seconds(*row.seconds)));
        else
            EXPECT_FALSE(stat->modified);
    }
}

TEST_F(RemoteFilesTest, ReadsBytesExactlyAndTellsFailuresApart)
{
    // The explicit length keeps the NUL, which would otherwise end the literal after one byte.
    test::write_file(dir / "bin", std::string("\xff\x00\xfe", 3));
    auto bytes = run_now(runtime, files.read(dir / "bin"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::string("\xff\x00\xfe", 3));

    auto folder = run_now(runtime, files.read(dir.path()));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, FileErrorKind::is_directory);

    auto missing = run_now(runtime, files.read(dir / "nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FileErrorKind::not_found);
}

TEST_F(RemoteFilesTest, WritesCreatingFoldersAndKeepsQuotesIntact)
{
    // Neither parent folder exists yet, and the apostrophe would end a single-quoted shell word if
    // it were not escaped.
    auto target = dir / "new" / "dir" / "it's a.txt";
    auto written = run_now(runtime, files.write(target, "hello"));
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(test::read_file(target), "hello");

    auto empty = run_now(runtime, files.write(dir / "empty.txt", ""));
    ASSERT_TRUE(empty);
    // Empty content alone would not prove that a file was created, so existence is checked on its
    // own.
    EXPECT_TRUE(std::filesystem::exists(dir / "empty.txt"));
    EXPECT_EQ(test::read_file(dir / "empty.txt"), "");
}

TEST_F(RemoteFilesTest, FailedWriteNamesThePath)
{
    // A plain file stands where a folder is needed, so the write fails whatever the user's rights
    // are.
    test::write_file(dir / "blocker", "x");
    auto target = (dir / "blocker" / "a.txt").string();
    auto written = run_now(runtime, files.write(target, "hello"));
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message.starts_with("не удалось записать " + target + " на сервере: "))
        << written.error().message;
}

TEST_F(RemoteFilesTest, ResolvesAndContainsLexically)
{
    RemoteFiles app{runner, RemoteTarget{RemoteKind::ssh, "h", std::nullopt, std::nullopt}, "/srv/app", "/home/u"};
    EXPECT_EQ(app.resolve("src/../x"), "/srv/app/x");
    EXPECT_EQ(app.resolve(""), "/srv/app");
    EXPECT_EQ(app.resolve("/etc//a/./b"), "/etc/a/b");
    EXPECT_EQ(app.resolve("~"), "/home/u");
    EXPECT_EQ(app.resolve("~/x"), "/home/u/x");
    EXPECT_EQ(app.resolve("src/../lib"), "/srv/app/lib");
    // "/srv/app2/x" begins with the text "/srv/app" but lies in a sibling folder, so containment
    // has to compare whole path components.
    EXPECT_FALSE(app.is_inside("/srv/app2/x"));
    EXPECT_TRUE(app.is_inside("/srv/app/x"));
    EXPECT_FALSE(app.is_local());
}

TEST(RemotePaths, ExpandAgainstTheRemoteFolder)
{
    EXPECT_EQ(expand_remote_path("/srv/app", "/root", "src/../x"), "/srv/app/x");
    EXPECT_EQ(expand_remote_path("/srv/app", "/root", ""), "/srv/app");
    EXPECT_EQ(expand_remote_path("/srv/app", "/root", "/etc//a/./b"), "/etc/a/b");
    EXPECT_EQ(expand_remote_path("/srv/app", "/root", "~"), "/root");
    // The backslash is no separator on the far side, so "~\x" is an ordinary name below the
    // working folder, not a path under home.
    EXPECT_EQ(expand_remote_path("/srv/app", "/root", "~\\x"), "/srv/app/~\\x");
}

// The placement answer comes from the far side: anything but its exact form places nothing.
TEST(RemotePlacementAnswer, ReadsOnlyItsExactForm)
{
    using namespace std::string_literals;
    // Entries end in NUL: r with the project, g and c with the git folders, then one entry for
    // each path. "h" marks the path before it, "?" is a path without a real location, and
    // "r/p/b/../c" is normalized to "/p/c".
    const auto good = parse_remote_placement("r/p\0g/p/.git\0c\0r/p/a\0h\0?\0r/p/b/../c\0"s, 3);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->project, "/p");
    EXPECT_EQ(good->git_dir, "/p/.git");
    EXPECT_EQ(good->common_dir, "");
    ASSERT_EQ(good->paths.size(), 3u);
    EXPECT_EQ(good->paths[0].real, "/p/a");
    EXPECT_TRUE(good->paths[0].shares_git_file);
    EXPECT_EQ(good->paths[1].real, std::nullopt);
    EXPECT_EQ(good->paths[2].real, "/p/c");
    EXPECT_FALSE(good->paths[2].shares_git_file);

    struct Row {
        const char* name;
        std::string answer;
        std::size_t count;
    };
    // Each row breaks one rule of the form "r/p", "g", "c", "r/a" for one path, so a refusal
    // points at that rule.
    const std::vector<Row> rows = {
        {"a path too few", "r/p\0g\0c\0"s, 1},
        {"a path too many", "r/p\0g\0c\0r/a\0r/b\0"s, 1},
        {"no folder entries", "r/p\0r/a\0"s, 1},
        {"a relative git folder", "r/p\0gp/.git\0c\0r/a\0"s, 1},
        {"a relative real path", "r/p\0g\0c\0ra\0"s, 1},
        {"a mark before any path", "r/p\0g\0c\0h\0r/a\0"s, 1},
        {"a mark after an unplaced path", "r/p\0g\0c\0?\0h\0"s, 1},
        {"a mark twice", "r/p\0g\0c\0r/a\0h\0h\0"s, 1},
        {"no final NUL", "r/p\0g\0c\0r/a"s, 1},
    };
    for (const Row& row : rows)
        EXPECT_FALSE(parse_remote_placement(row.answer, row.count)) << row.name;
}

}  // namespace
}  // namespace kavra::workspace
