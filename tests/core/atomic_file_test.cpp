#include "core/atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "chats/fast_temp_dir.hpp"
#include "core/store.hpp"
#include "core/swept_targets.hpp"
#include "support/temp_dir.hpp"

namespace kavra {
namespace {

namespace fs = std::filesystem;

std::set<std::string> entries_beside(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class AtomicFileTest : public ::testing::Test {
protected:
    fs::path path(const std::string& name) const { return dir_.path() / name; }
    test::TempDir dir_;
};

TEST_F(AtomicFileTest, ReplacesTheContentWholeAndLeavesNothingBeside)
{
    ASSERT_TRUE(write_file_atomic(path("state.json"), "one"));
    ASSERT_TRUE(write_file_atomic(path("state.json"), "two, longer"));
    EXPECT_EQ(test::read_file(path("state.json")), "two, longer");
    EXPECT_EQ(entries_beside(dir_.path()), std::set<std::string>{"state.json"});

    const mode_t old_mask = ::umask(0);
    auto secret = write_file_atomic(path("secret.json"), "k", AtomicWriteOptions{.access = FileAccess::owner_only});
    auto plain = write_file_atomic(path("plain.json"), "p");
    ::umask(old_mask);
    ASSERT_TRUE(secret);
    ASSERT_TRUE(plain);
    struct stat info {};
    ASSERT_EQ(::stat(path("secret.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path("plain.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
}

// Cut at the NUL the path would name another file, which the writer would replace.
TEST_F(AtomicFileTest, APathWithANulIsRefusedAndNothingIsWritten)
{
    test::write_file(path("a"), "old");
    const fs::path named = path("a").string() + std::string("\0b", 2);
    auto written = write_file_atomic(named, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "в пути не может быть нулевого символа");
    auto writer = AtomicFileWriter::create(named);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().message, "в пути не может быть нулевого символа");
    EXPECT_EQ(test::read_file(path("a")), "old");
    EXPECT_EQ(entries_beside(dir_.path()), std::set<std::string>{"a"});
}

// Whatever sits at a name the writer tries, a link above all, is neither followed nor reused:
// the writer moves on to another name, and the link's target keeps its content.
TEST_F(AtomicFileTest, APlantedLinkAtATemporaryNameIsNotFollowed)
{
    test::TempDir elsewhere;
    const fs::path victim = elsewhere / "victim.txt";
    test::write_file(victim, "untouched");
    test::write_file(path("notes.txt"), "old");
    AtomicWriteFault fault;
    for (int i = 0; i < 8; ++i) {
        const std::string name = ".notes.txt.planted" + std::to_string(i) + ".tmp";
        fault.temp_names.push_back(name);
        fs::create_symlink(i % 2 == 0 ? victim : elsewhere / "dangling", path(name));
    }
    // The name older versions used, too.
    fs::create_symlink(victim, path("notes.txt.tmp"));

    for (ExistingTarget existing : {ExistingTarget::replace, ExistingTarget::keep}) {
        SCOPED_TRACE(existing == ExistingTarget::replace ? "replace" : "keep");
        auto written = write_file_atomic(path("notes.txt"), "new", AtomicWriteOptions{.existing = existing, .fault = &fault});
        ASSERT_TRUE(written) << written.error().message << " " << written.error().detail;
        EXPECT_EQ(test::read_file(path("notes.txt")), "new");
        EXPECT_FALSE(fs::is_symlink(path("notes.txt")));
        EXPECT_EQ(test::read_file(victim), "untouched");
        EXPECT_FALSE(fs::exists(elsewhere / "dangling"));
        EXPECT_EQ(entries_beside(dir_.path()).size(), 10u) << "the target, the planted links and nothing else";
    }
}

// Each failure before the rename leaves the old content and no temporary file; the error
// carries the system's text and names the step.
TEST_F(AtomicFileTest, AFailedWriteKeepsTheOldContentAndLeavesNothingBeside)
{
    struct Row {
        const char* name;
        AtomicWriteFault fault;
        ExistingTarget existing;
        std::string detail_start;
    };
    const Row rows[] = {
        {"disk full midway", {.fail_after_bytes = 3}, ExistingTarget::replace, "write "},
        {"disk full midway, user's file", {.fail_after_bytes = 3}, ExistingTarget::keep, "write "},
        {"open refused", {.fail_at = AtomicWriteStep::open, .error_number = EACCES}, ExistingTarget::replace, "open "},
        {"flush fails", {.fail_at = AtomicWriteStep::flush}, ExistingTarget::replace, "fsync "},
        {"rename fails", {.fail_at = AtomicWriteStep::rename}, ExistingTarget::keep, "rename to "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::write_file(path("data.json"), "precious");
        auto written = write_file_atomic(path("data.json"), "replacement",
                                         AtomicWriteOptions{.existing = row.existing, .fault = &row.fault});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code, ErrorCode::io);
        EXPECT_FALSE(written.error().message.empty());
        EXPECT_TRUE(written.error().detail.starts_with(row.detail_start)) << written.error().detail;
        EXPECT_EQ(test::read_file(path("data.json")), "precious");
        EXPECT_EQ(entries_beside(dir_.path()), std::set<std::string>{"data.json"});
    }

    // A folder where the file should be: the rename fails, the folder keeps what it holds.
    fs::create_directories(path("blocked.json") / "inner");
    for (ExistingTarget existing : {ExistingTarget::replace, ExistingTarget::keep}) {
        auto blocked = write_file_atomic(path("blocked.json"), "x", AtomicWriteOptions{.existing = existing});
        ASSERT_FALSE(blocked);
        EXPECT_TRUE(fs::is_directory(path("blocked.json") / "inner"));
        EXPECT_EQ(entries_beside(dir_.path()), (std::set<std::string>{"blocked.json", "data.json"}));
    }
}

// Content written in pieces appears only whole: before the commit the target keeps its old
// content, and a writer dropped or failing on the way leaves nothing beside it.
TEST_F(AtomicFileTest, PiecesAppearOnlyWholeAtTheCommit)
{
    test::write_file(path("file.bin"), "old");
    {
        auto writer = AtomicFileWriter::create(path("file.bin"), AtomicWriteOptions{.access = FileAccess::owner_only});
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->append("one, "));
        ASSERT_TRUE(writer->append("two"));
        EXPECT_EQ(test::read_file(path("file.bin")), "old");
        ASSERT_TRUE(writer->commit());
    }
    EXPECT_EQ(test::read_file(path("file.bin")), "one, two");
    struct stat info {};
    ASSERT_EQ(::stat(path("file.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(entries_beside(dir_.path()), std::set<std::string>{"file.bin"});

    {
        auto dropped = AtomicFileWriter::create(path("file.bin"));
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(dropped->append("never"));
    }
    // The disk fills up in the second piece: the count runs over the whole file.
    {
        const AtomicWriteFault full{.fail_after_bytes = 6};
        auto filling = AtomicFileWriter::create(path("file.bin"), AtomicWriteOptions{.fault = &full});
        ASSERT_TRUE(filling);
        ASSERT_TRUE(filling->append("1234"));
        auto failed = filling->append("5678");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, ErrorCode::io);
        EXPECT_TRUE(failed.error().detail.starts_with("write ")) << failed.error().detail;
    }
    EXPECT_EQ(test::read_file(path("file.bin")), "one, two");
    EXPECT_EQ(entries_beside(dir_.path()), std::set<std::string>{"file.bin"});
}

// Temporary files of writes that were killed before their rename are removed by a later write
// of the same file once they are old enough that no live writer can own them; names that are
// not exactly the writer's own, for this file, stay whatever their age.
TEST_F(AtomicFileTest, ALaterWriteRemovesOldTemporariesOfItsOwnFileOnly)
{
    struct Writer {
        const char* name;
        const char* target;
        std::function<Result<void>(const fs::path&)> write;
    };
    const Writer writers[] = {
        {"whole content", "notes.txt", [](const fs::path& p) { return write_file_atomic(p, "new"); }},
        {"in pieces", "download.bin",
         [](const fs::path& p) -> Result<void> {
             auto writer = AtomicFileWriter::create(p);
             if (!writer)
                 return writer.error();
             if (auto appended = writer->append("new"); !appended)
                 return appended;
             return writer->commit();
         }},
    };
    const auto hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        test::TempDir folder;
        const std::string target = writer.target;
        auto plant = [&](const std::string& name, bool old) {
            test::write_file(folder / name, "left over");
            if (old)
                fs::last_write_time(folder / name, hours_ago);
        };
        plant("." + target + ".0123456789abcdef.tmp", true);
        plant("." + target + ".fedcba9876543210.tmp", true);
        const std::set<std::string> kept = {
            target,
            "." + target + ".00112233aabbccdd.tmp",  // fresh: a live writer may own it
            "." + target + ".0123456789ABCDEF.tmp",  // not the writer's digits
            "." + target + ".0123456789abcde.tmp",   // one digit short
            "." + target + ".0123456789abcdef.tmp~",
            ".other.txt.0123456789abcdef.tmp",       // another file's
            "x." + target + ".0123456789abcdef.tmp",
            "." + target + ".0123456789abcdef.link.tmp",
            "." + target + ".aaaaaaaaaaaaaaaa.tmp",  // a folder: the writer makes only files
        };
        fs::create_directory(folder / ("." + target + ".aaaaaaaaaaaaaaaa.tmp"));
        fs::last_write_time(folder / ("." + target + ".aaaaaaaaaaaaaaaa.tmp"), hours_ago);
        plant("." + target + ".00112233aabbccdd.tmp", false);
        for (const auto& name : kept)
            if (!fs::exists(folder / name))
                plant(name, true);
        ASSERT_TRUE(writer.write(folder / target));
        EXPECT_EQ(entries_beside(folder.path()), kept);
        EXPECT_EQ(test::read_file(folder / target), "new");
    }
}

// The writer remembers which targets it has swept, so that later writes pay nothing; a session
// that writes a file per chat and per file the agent touches must not remember them all. A
// target that drops out is swept again; one written all along stays remembered.
TEST_F(AtomicFileTest, TheSweptTargetsStayBoundedAndAForgottenOneIsSweptAgain)
{
    chats::test::FastTempDir folder;
    const auto hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    auto target = [&](const std::string& name) { return folder.path() / name; };
    auto plant_old = [&](const std::string& name) {
        const fs::path temp = folder.path() / ("." + name + ".0123456789abcdef.tmp");
        test::write_file(temp, "left over");
        fs::last_write_time(temp, hours_ago);
        return temp;
    };

    ASSERT_TRUE(write_file_atomic(target("first"), "1"));
    ASSERT_TRUE(write_file_atomic(target("hot"), "1"));
    for (std::size_t i = 0; i < swept_targets_max + 50; ++i) {
        ASSERT_TRUE(write_file_atomic(target("chat-" + std::to_string(i)), "x"));
        if (i % 100 == 0)
            ASSERT_TRUE(write_file_atomic(target("hot"), "again"));
    }
    EXPECT_LE(swept_target_count(), swept_targets_max);

    struct Row {
        const char* name;
        std::string target;
        bool swept;  // whether the next write removes an old temporary planted beside it
    };
    const Row rows[] = {
        {"forgotten long ago: swept again", "first", true},
        {"written all along: still remembered", "hot", false},
        {"written last: still remembered", "chat-" + std::to_string(swept_targets_max + 49), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path temp = plant_old(row.target);
        ASSERT_TRUE(write_file_atomic(target(row.target), "new"));
        EXPECT_EQ(fs::exists(temp), !row.swept);
        EXPECT_EQ(test::read_file(target(row.target)), "new");
    }
    EXPECT_LE(swept_target_count(), swept_targets_max);
}

// A user's device or FIFO is never replaced by a regular file nor written into.
TEST_F(AtomicFileTest, AUsersFileThatIsNoRegularFileIsRefused)
{
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
    auto written = write_file_atomic(path("pipe"), "x", AtomicWriteOptions{.existing = ExistingTarget::keep});
    ASSERT_FALSE(written);
    struct stat info {};
    ASSERT_EQ(::lstat(path("pipe").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(entries_beside(dir_.path()), std::set<std::string>{"pipe"});
}

// The installed seam reaches writes made deep inside a store, and only the named file.
TEST_F(AtomicFileTest, TheInstalledFaultHitsOnlyItsFile)
{
    ASSERT_TRUE(write_atomic(path("a.json"), "a1"));
    ASSERT_TRUE(write_atomic(path("b.json"), "b1"));
    {
        ScopedAtomicWriteFault fault({.fail_at = AtomicWriteStep::rename, .only_for = path("a.json")});
        EXPECT_FALSE(write_atomic(path("a.json"), "a2"));
        EXPECT_TRUE(write_atomic(path("b.json"), "b2"));
    }
    EXPECT_TRUE(write_atomic(path("a.json"), "a3"));
    EXPECT_EQ(test::read_file(path("a.json")), "a3");
    EXPECT_EQ(test::read_file(path("b.json")), "b2");
    EXPECT_EQ(entries_beside(dir_.path()), (std::set<std::string>{"a.json", "b.json"}));
}

// Two processes replacing one store file at once: every write succeeds, every read in
// between sees one whole content, and nothing is left beside the file.
TEST_F(AtomicFileTest, TwoProcessesWritingOneFileLoseNeither)
{
    const fs::path target = path("shared.json");
    const std::string contents[2] = {std::string(100'000, 'a'), std::string(30'000, 'b')};
    ASSERT_TRUE(write_atomic(target, contents[0]));
    constexpr int writes_each = 300;

    std::vector<pid_t> children;
    for (int writer = 0; writer < 2; ++writer) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < writes_each; ++i)
                if (!write_atomic(target, contents[writer]))
                    ::_exit(3);
            ::_exit(0);
        }
        children.push_back(child);
    }
    int torn = 0;
    int reads = 0;
    std::vector<int> statuses(children.size(), -1);
    for (bool running = true; running;) {
        running = false;
        for (std::size_t i = 0; i < children.size(); ++i)
            if (statuses[i] == -1 && ::waitpid(children[i], &statuses[i], WNOHANG) == 0) {
                statuses[i] = -1;
                running = true;
            }
        std::string now = test::read_file(target);
        ++reads;
        if (now != contents[0] && now != contents[1])
            ++torn;
    }
    for (int status : statuses)
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed: status " << status;
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    const std::string end = test::read_file(target);
    EXPECT_TRUE(end == contents[0] || end == contents[1]) << end.size() << " bytes";
    EXPECT_EQ(entries_beside(dir_.path()), std::set<std::string>{"shared.json"});
}

}  // namespace
}  // namespace kavra
