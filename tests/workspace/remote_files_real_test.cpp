// The remote file operations over the program's own runner: a real sshd on 127.0.0.1 and the
// docker fake (whose "container" is this machine), so every command goes through the quoting,
// the start marker and the connection tool.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "core/runtime.hpp"
#include "support/remote/test_sshd.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/remote/remote_files.hpp"
#include "workspace/remote/remote_run.hpp"

namespace kavra::workspace {
namespace {

namespace fs = std::filesystem;

// Runs `op` to its end on the runtime; results without a default value travel boxed.
template<typename T>
T finish_files_op(Runtime& runtime, asio::awaitable<T> op)
{
    // The operation is passed as a parameter rather than captured, so the coroutine frame owns it
    // for as long as it runs.
    auto boxed = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    // Blocks the calling thread until the operation ends and rethrows what it threw. Call it from
    // the test thread: on a runtime thread it could hold up the very thread the operation needs.
    // The optional is filled whenever get() returns, so it can be dereferenced.
    return *asio::co_spawn(runtime.executor(), boxed(std::move(op)), asio::use_future).get();
}

// Looks at the path itself, so for a link it gives the link's mode, not its target's. The mask
// drops the file type and keeps the permission, setuid, setgid and sticky bits. A failed lstat
// gives 0, which matches none of the modes expected here.
unsigned mode_of(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The temporary files of a write that are still beside its target.
std::vector<std::string> staged_leftovers(const fs::path& folder)
{
    std::vector<std::string> names;
    // The walk goes into subfolders because a write may stage its bytes in a folder it has just
    // made. Full paths are returned so that a failed comparison shows where the leftover lies.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".kavra-"))
            names.push_back(entry.path().string());
    return names;
}

// Runs the same tests over ssh and docker. The folder, runtime and runner are new for each test,
// while the sshd is shared. Members are destroyed in reverse order, so the runner goes before the
// runtime it was used on.
class RealRemoteFiles : public ::testing::TestWithParam<RemoteKind> {
protected:
    // The umask has to be set before the sshd can be started, since a child process takes over the
    // mask of its parent. With 022 a plain new file gets 0666 less 022, that is 0644, which the
    // write tests expect.
    void SetUp() override
    {
        // The far shells inherit it: sshd from this process, the docker fake directly.
        ::umask(022);
        std::string why;
        sshd_ = test::shared_sshd(why);
        // A fatal failure in SetUp keeps the test body from running, so the tests may use sshd_
        // and runner_ without checking them.
        ASSERT_NE(sshd_, nullptr) << why;
        runner_ = std::make_shared<ToolsRemoteRunner>(sshd_->tools());
    }

    // The container name has an effect for docker alone; the ssh target is the same whatever is
    // passed. The tests use "box" for the full container, "mini" for the bare one and "ghost" for
    // one that cannot answer.
    RemoteTarget target(const std::string& container = "box") const
    {
        return GetParam() == RemoteKind::ssh ? sshd_->target() : RemoteTarget{RemoteKind::docker, container, {}, {}};
    }

    RemoteFiles files(const std::string& container = "box") const
    {
        return RemoteFiles(runner_, target(container), dir_.path().string(), dir_.path().string());
    }

    Runtime runtime_{Runtime::Threads{2, 2}};
    // Borrowed from test::shared_sshd and not owned by the fixture, so it must not be deleted
    // here.
    test::TestSshd* sshd_ = nullptr;
    test::TempDir dir_;
    std::shared_ptr<ToolsRemoteRunner> runner_;
};

TEST_P(RealRemoteFiles, StatsAndReads)
{
    const auto ops = files();
    test::write_file(dir_ / "a.bin", std::string(512, 'x'));
    // 400 days back, so that a stat answering with the current time instead of the file's own
    // cannot pass.
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(dir_ / "a.bin", stamp);
    // The length is given because a string built from the bare literal would stop at the zero byte
    // and hold one byte instead of three. These bytes are not valid UTF-8 either, so a read that
    // treats them as text would show.
    test::write_file(dir_ / "odd", std::string("\xFF\x00\xC3", 3));

    auto folder = finish_files_op(runtime_, ops.stat(dir_.path()));
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_TRUE(folder->is_dir);
    // A folder is reported with size 0, whatever size the file system keeps for the directory
    // entry.
    EXPECT_EQ(folder->size, 0u);

    auto file = finish_files_op(runtime_, ops.stat(dir_ / "a.bin"));
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_FALSE(file->is_dir);
    EXPECT_EQ(file->size, 512u);
    ASSERT_TRUE(file->modified);
    // The file clock may count from another epoch, so the stamp is first converted to system time.
    // Both sides are then cut to whole seconds, as the local stamp can carry a fraction that the
    // far side's answer need not have.
    const auto want = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(stamp).time_since_epoch());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(file->modified->time_since_epoch()), want);

    auto missing = finish_files_op(runtime_, ops.stat(dir_ / "nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FileErrorKind::not_found);

    auto bytes = finish_files_op(runtime_, ops.read(dir_ / "odd"));
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(*bytes, std::string("\xFF\x00\xC3", 3));
    // A folder and a missing path both fail to read but must keep different error kinds, so that a
    // caller can tell them apart.
    auto read_folder = finish_files_op(runtime_, ops.read(dir_.path()));
    ASSERT_FALSE(read_folder);
    EXPECT_EQ(read_folder.error().kind, FileErrorKind::is_directory);
    auto read_missing = finish_files_op(runtime_, ops.read(dir_ / "nope"));
    ASSERT_FALSE(read_missing);
    EXPECT_EQ(read_missing.error().kind, FileErrorKind::not_found);
}

TEST_P(RealRemoteFiles, WritesNewFilesWhole)
{
    const auto ops = files();
    struct Row {
        const char* name;
        fs::path path;
        std::string bytes;
    };
    // The rows cover parent folders that do not exist yet, a file that must appear although there
    // are no bytes to send, and a name that would end a single-quoted shell word. The last content
    // is four bytes long: a zero, 0xFF and the two UTF-8 bytes of "й".
    const Row rows[] = {
        {"folders made", dir_ / "new" / "dir" / "a.txt", "hello\n"},
        {"no bytes", dir_ / "empty.txt", ""},
        {"a quote in the name", dir_ / "it's here.txt", std::string("\x00\xFFй", 4)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto written = finish_files_op(runtime_, ops.write(row.path, row.bytes));
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_TRUE(fs::is_regular_file(row.path));
        EXPECT_EQ(test::read_file(row.path), row.bytes);
        // What a plain `cat >` would have made under umask 022, not the staging file's 0600.
        EXPECT_EQ(mode_of(row.path), 0644u);
    }
    // Searched after the loop, so the walk also covers the folders made by the first row.
    EXPECT_EQ(staged_leftovers(dir_.path()), std::vector<std::string>{});
}

// An overwrite must not show in anything but the content: the mode, a symbolic link and a second
// hard link each have to survive it.
TEST_P(RealRemoteFiles, OverwritesKeepModeLinksAndTargets)
{
    const auto ops = files();
    const auto plain = dir_ / "plain.txt";
    test::write_file(plain, "old");
    // 0640 differs from the 0644 that umask 022 gives a new file, so the check below passes only
    // if the old mode was carried over.
    fs::permissions(plain, fs::perms(0640));

    const auto target = dir_ / "target.txt";
    test::write_file(target, "old");
    fs::create_symlink(target, dir_ / "link.txt");

    const auto first = dir_ / "first.txt";
    test::write_file(first, "old");
    fs::create_hard_link(first, dir_ / "second.txt");

    ASSERT_TRUE(finish_files_op(runtime_, ops.write(plain, "new 0640")));
    EXPECT_EQ(test::read_file(plain), "new 0640");
    EXPECT_EQ(mode_of(plain), 0640u);

    // Replacing the path by a rename would turn the link into a regular file and leave the target
    // with "old".
    ASSERT_TRUE(finish_files_op(runtime_, ops.write(dir_ / "link.txt", "through the link")));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
    EXPECT_EQ(test::read_file(target), "through the link");

    // A rename over the first name would give it a new inode: the second name would still read
    // "old" and the link count would fall to 1. Such a file has to be rewritten in place.
    ASSERT_TRUE(finish_files_op(runtime_, ops.write(first, "both names")));
    EXPECT_EQ(test::read_file(dir_ / "second.txt"), "both names");
    EXPECT_EQ(fs::hard_link_count(first), 2u);

    EXPECT_EQ(staged_leftovers(dir_.path()), std::vector<std::string>{});
}

TEST_P(RealRemoteFiles, FailedWriteNamesThePathAndLeavesNothing)
{
    const auto ops = files();
    // A regular file stands where the parent folder is needed, so creating the folder fails before
    // the target can exist.
    test::write_file(dir_ / "new", "a file where a folder should be");
    const auto path = (dir_ / "new" / "a.txt").string();
    auto written = finish_files_op(runtime_, ops.write(path, "x"));
    ASSERT_FALSE(written);
    const std::string prefix = "не удалось записать " + path + " на сервере: ";
    // rfind with position 0 tests for a prefix. The reason behind it comes from the far side, so
    // the next check asks just that there is some text, not which.
    EXPECT_EQ(written.error().message.rfind(prefix, 0), 0u) << written.error().message;
    EXPECT_GT(written.error().message.size(), prefix.size());
    EXPECT_EQ(test::read_file(dir_ / "new"), "a file where a folder should be");
    EXPECT_EQ(staged_leftovers(dir_.path()), std::vector<std::string>{});
}

// A project named through a link, with links inside it that lead out and that stay in.
struct PlacementRow {
    const char* name;
    fs::path path;
    // The answer expected when the far side has realpath and can follow links to their end.
    bool inside;
    bool inside_without_realpath;  // a bare image cannot follow a link to a file
};

// Builds the project under "proj" but names it through the link "alias", as a user might open it.
// Paths in the rows are joined to the alias, and the ones with links inside test where the far
// side says they really end.
std::vector<PlacementRow> linked_project(const fs::path& dir)
{
    const fs::path proj = dir / "proj";
    const fs::path outside = dir / "outside";
    fs::create_directories(proj / "sub");
    fs::create_directories(outside);
    test::write_file(outside / "secret.txt", "far");
    test::write_file(proj / "sub" / "notes.txt", "near");
    fs::create_directory_symlink(proj, dir / "alias");
    fs::create_directory_symlink(outside, proj / "link");
    // The link's target does not exist, yet a write through it would create "made.txt" outside the
    // project, so the path has to count as outside.
    fs::create_symlink(outside / "made.txt", proj / "dangling");
    fs::create_symlink(outside / "secret.txt", proj / "far.txt");
    fs::create_directory_symlink(proj / "sub", proj / "near");
    fs::create_symlink(proj / "sub" / "notes.txt", proj / "near.txt");
    const fs::path alias = dir / "alias";
    // A path must be inside both as written and after its links are followed: proj/new.txt lies in
    // the real folder but is refused because the project is named as the alias. The row for
    // near.txt is the one where the two expected columns differ.
    return {
        {"the folder itself", alias, true, true},
        {"a new file", alias / "new.txt", true, true},
        {"new folders", alias / "a" / "b" / "c.txt", true, true},
        {"a folder link out", alias / "link" / "secret.txt", false, false},
        {"new folders below a link out", alias / "link" / "x" / "y.txt", false, false},
        {"a dangling final link", alias / "dangling", false, false},
        {"a file link out", alias / "far.txt", false, false},
        {"a folder link that stays in", alias / "near" / "notes.txt", true, true},
        {"a file link that stays in", alias / "near.txt", true, false},
        {"outside as written", outside / "secret.txt", false, false},
        {"the real folder, not as written", proj / "new.txt", false, false},
        {"a quote in the name", alias / "it's new.txt", true, true},
    };
}

// Flattens the placement to its inside flags in the order of the answer. Callers compare the sizes
// before they index the result by row.
std::vector<bool> place(Runtime& runtime, const RemoteFiles& ops, const std::vector<PlacementRow>& rows)
{
    std::vector<fs::path> paths;
    for (const auto& row : rows)
        paths.push_back(row.path);
    const Placement placement = finish_files_op(runtime, ops.place(paths));
    std::vector<bool> inside;
    for (const PlacedFile& placed : placement.paths)
        inside.push_back(placed.inside);
    return inside;
}

// Repository shapes as git leaves them, made by hand: the placement reports the git folder
// and common folder git would use for the project, where each path really leads, and which
// files are also files of the git folders.
void expect_repository_folders(Runtime& runtime, const std::shared_ptr<ToolsRemoteRunner>& runner,
                               const RemoteTarget& target, const fs::path& dir)
{
    const fs::path plain = dir / "plain";
    fs::create_directories(plain / ".git/hooks");
    fs::create_directories(plain / ".git/objects/ab");
    fs::create_directories(plain / "src");
    test::write_file(plain / ".git/config", "[core]\n");
    test::write_file(plain / ".git/hooks/pre-commit", "#!/bin/sh\n");
    test::write_file(plain / ".git/objects/ab/cdef", "blob");
    test::write_file(plain / "a.txt", "a");
    // Hard links cannot be found by following paths, so the check has to compare the files
    // themselves. Links to the config and to a hook must be reported. A link to an object and a
    // pair of ordinary files must not, so a link count of 2 is not enough by itself.
    ASSERT_EQ(::link((plain / ".git/config").c_str(), (plain / "cfg-hard").c_str()), 0);
    ASSERT_EQ(::link((plain / ".git/hooks/pre-commit").c_str(), (plain / "src/hook-hard").c_str()), 0);
    ASSERT_EQ(::link((plain / ".git/objects/ab/cdef").c_str(), (plain / "object-hard").c_str()), 0);
    ASSERT_EQ(::link((plain / "a.txt").c_str(), (plain / "b.txt").c_str()), 0);
    // The link text is relative and resolves from "plain", so h/new really leads to
    // plain/.git/hooks/new even though "new" does not exist.
    fs::create_directory_symlink(".git/hooks", plain / "h");

    // A separate git folder, named by a ".git" file with a CRLF line end.
    const fs::path sep = dir / "sep";
    fs::create_directories(sep / ".gitdir/hooks");
    // The relative name is taken from the folder that holds the ".git" file. If the carriage
    // return were kept, the search would be for a folder named ".gitdir\r" and find nothing.
    test::write_file(sep / ".git", "gitdir: .gitdir\r\n");
    // A worktree: its git folder names the main one's as the common folder.
    const fs::path main = dir / "main";
    fs::create_directories(main / ".gd/worktrees/wt");
    test::write_file(main / ".gd/config", "[core]\n");
    // Counted from the worktree's git folder: two steps up from main/.gd/worktrees/wt is main/.gd,
    // the common folder expected below.
    test::write_file(main / ".gd/worktrees/wt/commondir", "../..\n");
    fs::create_directories(dir / "wt");
    test::write_file(dir / "wt/.git", "gitdir: " + (main / ".gd/worktrees/wt").string() + "\n");
    // The config lies in the common folder and not in the worktree's own git folder, so this link
    // is reported only if both folders are searched.
    ASSERT_EQ(::link((main / ".gd/config").c_str(), (dir / "wt/common-hard").c_str()), 0);
    // A FIFO where ".git" should be is not read (the command would hang on it).
    fs::create_directories(dir / "fifo");
    ASSERT_EQ(::mkfifo((dir / "fifo/.git").c_str(), 0600), 0);
    fs::create_directories(dir / "none");

    struct Row {
        const char* name;
        fs::path project;
        std::vector<fs::path> paths;
        // Empty means that no git folder is found for the project. An empty common_dir means that
        // no separate common folder is reported.
        std::string git_dir;
        std::string common_dir;
        // Goes with paths index by index, as real does, so the three lists of a row must have the
        // same length.
        std::vector<bool> shares;
        std::vector<std::string> real;
    };
    const std::vector<Row> rows = {
        {"a .git folder", plain,
         {plain / "cfg-hard", plain / "src/hook-hard", plain / "object-hard", plain / "b.txt", plain / "h/new"},
         (plain / ".git").string(), "", {true, true, false, false, false},
         {(plain / "cfg-hard").string(), (plain / "src/hook-hard").string(), (plain / "object-hard").string(),
          (plain / "b.txt").string(), (plain / ".git/hooks/new").string()}},
        {"a project below the work tree's top", plain / "src", {plain / "src/hook-hard"}, (plain / ".git").string(), "",
         {true}, {(plain / "src/hook-hard").string()}},
        {"a .git file", sep, {sep / ".gitdir/config"}, (sep / ".gitdir").string(), "", {false},
         {(sep / ".gitdir/config").string()}},
        {"a worktree", dir / "wt", {dir / "wt/common-hard"}, (main / ".gd/worktrees/wt").string(),
         (main / ".gd").string(), {true}, {(dir / "wt/common-hard").string()}},
        {"a FIFO named .git", dir / "fifo", {dir / "fifo/x"}, "", "", {false}, {(dir / "fifo/x").string()}},
        {"no repository", dir / "none", {dir / "none/x"}, "", "", {false}, {(dir / "none/x").string()}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The project folder is fixed when the object is built, so each row needs its own.
        const RemoteFiles ops(runner, target, row.project.string(), dir.string());
        const Placement placement = finish_files_op(runtime, ops.place(row.paths));
        EXPECT_EQ(placement.git_dir, row.git_dir);
        EXPECT_EQ(placement.common_dir, row.common_dir);
        // Stops before the loop below could read past the end of a shorter answer.
        ASSERT_EQ(placement.paths.size(), row.paths.size());
        for (std::size_t i = 0; i < row.paths.size(); ++i) {
            EXPECT_EQ(placement.paths[i].shares_git_file, row.shares[i]) << row.paths[i];
            // An unresolved path becomes "?", which equals none of the expected paths, so it fails
            // the comparison instead of reading an empty optional.
            EXPECT_EQ(placement.paths[i].real.value_or("?"), row.real[i]);
        }
    }
}

TEST_P(RealRemoteFiles, ReportsTheProjectsGitFolders)
{
    expect_repository_folders(runtime_, runner_, target(), dir_.path());
}

TEST_P(RealRemoteFiles, PlacesPathsWhereTheirLinksLead)
{
    const auto rows = linked_project(dir_.path());
    // The project is given as the alias, not the real folder, because the rows judge paths by the
    // name the project was opened under.
    const RemoteFiles ops(runner_, target(), (dir_ / "alias").string(), dir_.path().string());
    const auto inside = place(runtime_, ops, rows);
    ASSERT_EQ(inside.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(inside[i], rows[i].inside) << rows[i].name;

    // A target that cannot answer places nothing inside.
    const RemoteFiles gone(runner_, RemoteTarget{RemoteKind::docker, "ghost", {}, {}}, (dir_ / "alias").string(),
                           dir_.path().string());
    // One entry still comes back for the path, marked outside and without a real location, so
    // callers that index by path keep working when the target is gone.
    const Placement nothing = finish_files_op(runtime_, gone.place({dir_ / "alias" / "new.txt"}));
    ASSERT_EQ(nothing.paths.size(), 1u);
    EXPECT_FALSE(nothing.paths[0].inside);
    EXPECT_FALSE(nothing.paths[0].real);
}

// Every test of the fixture runs once for each kind. The lambda supplies readable suffixes, "ssh"
// and "docker", in place of index numbers.
INSTANTIATE_TEST_SUITE_P(SshAndDocker, RealRemoteFiles, ::testing::Values(RemoteKind::ssh, RemoteKind::docker),
                         [](const auto& info) { return info.param == RemoteKind::ssh ? "ssh" : "docker"; });

// A class of its own gives these tests a separate suite, which can be instantiated for docker
// alone. The base fixture's tests are not repeated for it.
class MiniContainerFiles : public RealRemoteFiles {};

// A bare image: no stat, so a file has no size or time, and an overwrite cannot read the mode
// to copy: it is written in place, which keeps it.
TEST_P(MiniContainerFiles, WorkWithoutStat)
{
    const auto ops = files("mini");
    test::write_file(dir_ / "a.txt", "old");
    fs::permissions(dir_ / "a.txt", fs::perms(0640));

    auto file = finish_files_op(runtime_, ops.stat(dir_ / "a.txt"));
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_FALSE(file->is_dir);
    // The file holds the three bytes "old", so size 0 here means unknown rather than empty; the
    // missing time goes with it.
    EXPECT_EQ(file->size, 0u);
    EXPECT_FALSE(file->modified);

    auto written = finish_files_op(runtime_, ops.write(dir_ / "a.txt", "new"));
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(test::read_file(dir_ / "a.txt"), "new");
    EXPECT_EQ(mode_of(dir_ / "a.txt"), 0640u);
    EXPECT_EQ(staged_leftovers(dir_.path()), std::vector<std::string>{});
}

// Without realpath, folders are made physical with `cd -P`; a final link to a file cannot be
// followed and counts as outside.
TEST_P(MiniContainerFiles, PlacesFoldersWithoutRealpath)
{
    // Uses the same links and paths as the run with realpath but compares with the other expected
    // column.
    const auto rows = linked_project(dir_.path());
    const RemoteFiles ops(runner_, target("mini"), (dir_ / "alias").string(), dir_.path().string());
    const auto inside = place(runtime_, ops, rows);
    ASSERT_EQ(inside.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(inside[i], rows[i].inside_without_realpath) << rows[i].name;
}

// Without realpath the folders are still found with `cd -P`.
TEST_P(MiniContainerFiles, ReportsTheProjectsGitFoldersWithoutRealpath)
{
    expect_repository_folders(runtime_, runner_, target("mini"), dir_.path());
}

// Docker alone, because the fixture's ssh target ignores the container name and would not reach
// the bare image.
INSTANTIATE_TEST_SUITE_P(Docker, MiniContainerFiles, ::testing::Values(RemoteKind::docker));

// A login as an ordinary user (nobody), for whom a folder can refuse new files.
std::unique_ptr<test::TestSshd> unprivileged_sshd(std::string& why)
{
    // Whatever the client asks for is run by a shell that has first dropped to user and group
    // 65534 without extra groups. Changing the user this way needs an sshd started as root. The
    // quotes keep the client's command one argument for sh -c.
    return test::TestSshd::start("ForceCommand exec setpriv --reuid=65534 --regid=65534 --clear-groups -- /bin/sh -c "
                                 "\"$SSH_ORIGINAL_COMMAND\"",
                                 why);
}

// A folder that takes no temporary file still lets a file there that may be written be
// rewritten, in place: its mode and owner stay. A new file there is refused with the reason.
TEST(RemoteFilesReadOnlyFolder, RewritesAWritableFileInPlace)
{
    std::string why;
    auto sshd = unprivileged_sshd(why);
    ASSERT_NE(sshd, nullptr) << why;
    test::TempDir dir;
    // Opens the temporary folder to other users: without the right to pass through it, the
    // unprivileged login could not reach the file at all.
    fs::permissions(dir.path(), fs::perms(0755));
    const auto folder = dir / "locked";
    fs::create_directory(folder);
    const auto path = folder / "notes.txt";
    // Longer than the new content on purpose: a rewrite in place that did not truncate would leave
    // "new text that is longer".
    test::write_file(path, "old text that is longer");
    fs::permissions(path, fs::perms(0666));
    // The folder refuses new names while the file in it stays writable for everyone, so staging
    // fails and writing in place can still succeed.
    fs::permissions(folder, fs::perms(0555));

    auto runner = std::make_shared<ToolsRemoteRunner>(sshd->tools());
    RemoteFiles ops(runner, sshd->target(), dir.path().string(), dir.path().string());
    Runtime runtime{Runtime::Threads{2, 2}};
    auto written = finish_files_op(runtime, ops.write(path, "new"));
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(test::read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0666u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The file was created by the test process, which has to be root for this to hold. A
    // replacement made by the login would belong to user 65534.
    EXPECT_EQ(info.st_uid, 0u);

    auto refused = finish_files_op(runtime, ops.write(folder / "new.txt", "x"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("Permission denied"), std::string::npos) << refused.error().message;
    EXPECT_FALSE(fs::exists(folder / "new.txt"));
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(staged_leftovers(dir.path()), std::vector<std::string>{});
}

bool has_control_characters(std::string_view text)
{
    // Plain char may be signed, and the bytes of Cyrillic letters would then be negative and count
    // as below 0x20. The cast keeps them out, so the Russian message is not mistaken for control
    // characters.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// A refused write names its target, never the file its bytes were staged in, and the far side's
// words come after the Russian sentence on one line.
TEST(RemoteFilesReadOnlyFolder, RefusalNamesTheTargetNotTheStagingFile)
{
    std::string why;
    auto sshd = unprivileged_sshd(why);
    ASSERT_NE(sshd, nullptr) << why;
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const auto folder = dir / "locked";
    fs::create_directory(folder);
    test::write_file(folder / "read-only.txt", "old");
    fs::permissions(folder / "read-only.txt", fs::perms(0444));
    fs::permissions(folder, fs::perms(0555));

    auto runner = std::make_shared<ToolsRemoteRunner>(sshd->tools());
    RemoteFiles ops(runner, sshd->target(), dir.path().string(), dir.path().string());
    Runtime runtime{Runtime::Threads{2, 2}};
    struct Row {
        const char* name;
        fs::path path;
    };
    // The first row fails because the folder takes no new name. In the second the file exists, but
    // its mode 0444 also rules out the rewrite in place.
    const Row rows[] = {
        {"a new file", folder / "new.txt"},
        {"a file no one may write", folder / "read-only.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto refused = finish_files_op(runtime, ops.write(row.path, "x"));
        ASSERT_FALSE(refused);
        const std::string& message = refused.error().message;
        const std::string prefix = "не удалось записать " + row.path.string() + " на сервере: ";
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
        // The far side's reason must name the target itself. The two checks after it make sure
        // that neither the staging name nor the "__KAVRA" text reaches the user.
        EXPECT_NE(message.find(row.path.string() + ": Permission denied"), std::string::npos) << message;
        EXPECT_EQ(message.find(".kavra-"), std::string::npos) << message;
        EXPECT_EQ(message.find("__KAVRA"), std::string::npos) << message;
        EXPECT_FALSE(has_control_characters(message)) << message;
    }
    EXPECT_EQ(test::read_file(folder / "read-only.txt"), "old");
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(staged_leftovers(dir.path()), std::vector<std::string>{});
}

// The connection drops halfway through 8 MiB: the old file stays whole and the far side cleans
// up its staging file.
TEST(RemoteFilesDroppedConnection, KeepsTheOldFile)
{
    std::string why;
    auto* sshd = test::shared_sshd(why);
    ASSERT_NE(sshd, nullptr) << why;
    test::TempDir dir;
    const auto path = dir / "big.bin";
    test::write_file(path, "old content");

    RemoteTools tools = sshd->tools();
    // Puts the ssh_cut program in place of the ssh client and leaves the other tools as they are.
    // Its settings travel through the environment, so the ScopedEnv objects have to live until the
    // write has ended.
    tools.ssh = (fs::path(KAVRA_TEST_SOURCE_DIR) / "support" / "remote" / "ssh_cut").string();
    const std::size_t total = std::size_t{8} * 1024 * 1024;
    // Half of 8388608 bytes, so the cut comes after 4194304.
    test::ScopedEnv cut_bytes("SSH_CUT_BYTES", std::to_string(total / 2));
    test::ScopedEnv cut_dir("SSH_CUT_DIR", dir.path().string());
    // The mark is kept in a folder of its own, apart from the one that is searched for leftovers.
    test::TempDir marks;
    test::ScopedEnv cut_seen("SSH_CUT_SEEN", (marks / "seen").string());
    auto runner = std::make_shared<ToolsRemoteRunner>(tools);
    RemoteFiles ops(runner, sshd->target(), dir.path().string(), dir.path().string());

    std::string bytes(total, '\0');
    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 random(35);
    for (char& c : bytes)
        c = static_cast<char>(random());
    Runtime runtime{Runtime::Threads{2, 2}};
    auto written = finish_files_op(runtime, ops.write(path, bytes));
    EXPECT_FALSE(written);
    // Without this check the test could pass for the wrong reason: a connection lost before any
    // staging leaves the old file whole and nothing to clean up.
    EXPECT_TRUE(fs::exists(marks / "seen")) << "the connection dropped before the far side staged anything";
    EXPECT_EQ(test::read_file(path), "old content");
    // The far shell notices the lost connection on its own time.
    bool clean = false;
    // Polls up to 1000 times with a pause of 10 ms, about ten seconds at most, and stops as soon
    // as the folder is clean.
    for (int i = 0; i < 1000 && !clean; ++i) {
        clean = staged_leftovers(dir.path()).empty();
        if (!clean)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(clean);
    // Read again after the cleanup, since the far shell was still running at the first check and
    // could have put a half-received file in place since then.
    EXPECT_EQ(test::read_file(path), "old content");
}

}  // namespace
}  // namespace kavra::workspace
