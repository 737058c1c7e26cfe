/*
 * Checks the commands that link the application's notes into another tool's CLAUDE.md by means of
 * a block between two marker lines. claude_link adds, refreshes or removes that block, and
 * claude_link_status reports whether it is there and where the file lies. The tests hold both
 * commands to the same rule: text outside the block belongs to the user, so it survives each
 * change, and when a read or a write fails the file keeps its old content. The last two tests move
 * the folders through environment variables.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/atomic_file.hpp"
#include "ext/profile_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::ext {
namespace {

namespace fs = std::filesystem;

// Has no final line feed, so each expected text spells out what follows the block.
const std::string standard_block =
    "<!-- kavra:begin -->\n@~/.kavra/CLAUDE.md\n@~/.kavra/memory/MEMORY.md\n<!-- kavra:end -->";

// Tells whether a file was written even if its content is the same: replacing it through a new
// file changes the inode, and writing in place changes the modification time.
struct FileStamp {
    ino_t inode = 0;
    struct timespec mtime {};
    bool operator==(const FileStamp& other) const
    {
        return inode == other.inode && mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
    }
};

// Follows symbolic links, so the stamp is that of the target. If stat fails, the test is marked as
// failed and a zeroed stamp is returned.
FileStamp stamp_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {info.st_ino, info.st_mtim};
}

class ClaudeLinkTest : public ::testing::Test {
protected:
    fs::path memory_file() const { return app.profile() / ".claude" / "CLAUDE.md"; }
    test::ProfileHarness app;
};

TEST_F(ClaudeLinkTest, LinkingCreatesTheFolderAndTheBlock)
{
    // Neither the folder nor the file exists yet, and the status answers false for that instead of
    // an error.
    auto status = app.invoke("claude_link_status");
    ASSERT_TRUE(status.ok()) << status.error.value_or("");
    EXPECT_EQ(status.text, R"({"linked":false,"path":")" + memory_file().string() + R"("})");

    auto linked = app.invoke("claude_link", {{"enable", true}});
    ASSERT_TRUE(linked.ok()) << linked.error.value_or("");
    EXPECT_EQ(*linked.result, true);
    EXPECT_EQ(test::read_file(memory_file()), standard_block + "\n");
    EXPECT_EQ(app.invoke("claude_link_status").result->at("linked"), true);
}

TEST_F(ClaudeLinkTest, LinkAndUnlinkRewriteOnlyTheBlock)
{
    struct Row {
        const char* name;
        std::string before;
        bool enable;
        std::string after;
        bool answer;
    };
    // The block is recognised by its markers, not by the lines between them, so a stale or edited
    // one is replaced where it stands instead of a second one being added.
    const std::string edited = "<!-- kavra:begin -->\n@~/old/CLAUDE.md\n<!-- kavra:end -->\n";
    // Linking puts an empty line between the user's text and the block: notes becomes notes, two
    // line feeds and the block, while blank text gets no such gap. Unlinking takes the gap away
    // again when the block is at the end. A begin marker without an end marker is not a block,
    // because removing from there on could delete the user's text.
    const std::vector<Row> rows = {
        {"text without a final line feed", "notes", true, "notes\n\n" + standard_block + "\n", true},
        {"blank text", "\n  \n", true, "\n  \n" + standard_block + "\n", true},
        {"hand-edited block", "top\n" + edited + "bottom\n", true, "top\n" + standard_block + "\nbottom\n", true},
        {"only the block", standard_block + "\n", false, "", false},
        {"block at the end after an empty line", "notes\n\n" + standard_block + "\n", false, "notes\n", false},
        {"block in the middle", "a\n" + standard_block + "\nb\n", false, "a\nb\n", false},
        {"begin marker alone", "<!-- kavra:begin -->\nx\n", false, "<!-- kavra:begin -->\nx\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::write_file(memory_file(), row.before);
        auto answer = app.invoke("claude_link", {{"enable", row.enable}});
        ASSERT_TRUE(answer.ok()) << answer.error.value_or("");
        EXPECT_EQ(*answer.result, row.answer);
        // Compares the whole file, so a stray line feed outside the block fails as well.
        EXPECT_EQ(test::read_file(memory_file()), row.after);
        // Removing the last content leaves an empty file; the file itself is not deleted.
        EXPECT_TRUE(fs::is_regular_file(memory_file()));
    }
}

TEST_F(ClaudeLinkTest, AnUpToDateFileIsNotWritten)
{
    // The second row has the same lines with carriage returns. It counts as up to date, so line
    // ends alone are no reason to rewrite a file.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"as written", "x\n\n" + standard_block + "\n"},
        {"with carriage returns", "x\r\n\r\n<!-- kavra:begin -->\r\n@~/.kavra/CLAUDE.md\r\n@~/.kavra/memory/MEMORY.md\r\n"
                                  "<!-- kavra:end -->\r\n"},
    };
    for (const auto& [name, text] : rows) {
        SCOPED_TRACE(name);
        test::write_file(memory_file(), text);
        // Taken after the test's own write and before the call, so a difference can only come from
        // the command.
        const FileStamp before = stamp_of(memory_file());
        auto answer = app.invoke("claude_link", {{"enable", true}});
        ASSERT_TRUE(answer.ok()) << answer.error.value_or("");
        EXPECT_EQ(*answer.result, true);
        EXPECT_EQ(stamp_of(memory_file()), before);
        EXPECT_EQ(test::read_file(memory_file()), text);
    }
    // Unlinking a file without a block writes nothing either.
    test::write_file(memory_file(), "plain\n");
    const FileStamp before = stamp_of(memory_file());
    auto answer = app.invoke("claude_link", {{"enable", false}});
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer.result, false);
    EXPECT_EQ(stamp_of(memory_file()), before);
}

TEST_F(ClaudeLinkTest, KeepsModeAndLinks)
{
    // The file is made read-only next. Linking must still work and must leave the mode as it was.
    test::write_file(memory_file(), "notes\n");
    ::chmod(memory_file().c_str(), 0444);
    ASSERT_TRUE(app.invoke("claude_link", {{"enable", true}}).ok());
    struct stat info {};
    ASSERT_EQ(::stat(memory_file().c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and keeps the permissions.
    EXPECT_EQ(info.st_mode & 07777, 0444u);

    const fs::path real = app.profile() / "dotfiles" / "claude.md";
    test::write_file(real, "mine\n");
    // create_symlink fails if the name is taken, so the regular file has to go first.
    fs::remove(memory_file());
    fs::create_symlink(real, memory_file());
    ASSERT_TRUE(app.invoke("claude_link", {{"enable", true}}).ok());
    // The new text must reach the target while the link stays a link. Replacing the link with a
    // regular file would cut it off from the user's real file.
    EXPECT_TRUE(fs::is_symlink(memory_file()));
    EXPECT_EQ(test::read_file(real), "mine\n\n" + standard_block + "\n");
}

TEST_F(ClaudeLinkTest, ReportsReadAndWriteFailures)
{
    // A directory in the file's place makes reading fail. Both commands have to report it with the
    // same message, not treat it as a missing file.
    fs::create_directories(memory_file());
    auto read = app.invoke("claude_link", {{"enable", true}});
    EXPECT_EQ(read.error, "не удалось прочитать " + memory_file().string() + ": Is a directory");
    EXPECT_EQ(app.invoke("claude_link_status").error, read.error);

    fs::remove(memory_file());
    test::write_file(memory_file(), "keep\n");
    // Makes the write step fail with a full disk. It is installed after the file has been
    // prepared, and reading still works, so the command gets as far as writing before it fails.
    AtomicWriteFault fault;
    fault.fail_at = AtomicWriteStep::write;
    fault.error_number = ENOSPC;
    ScopedAtomicWriteFault installed(fault);
    auto written = app.invoke("claude_link", {{"enable", true}});
    EXPECT_EQ(written.error, "не удалось записать " + memory_file().string() + ": No space left on device");
    // The old content survives the failed write, so nothing was truncated beforehand.
    EXPECT_EQ(test::read_file(memory_file()), "keep\n");
}

TEST_F(ClaudeLinkTest, AFileThatIsNotUtf8IsRefusedAndLeftAsItWas)
{
    // The byte E9 opens a three-byte sequence in UTF-8, and the space after it cannot continue
    // one, so the text is invalid.
    const std::string latin1 = "caf\xe9 notes\n";
    test::write_file(memory_file(), latin1);
    const FileStamp before = stamp_of(memory_file());
    const std::string refusal = "не удалось прочитать " + memory_file().string() + ": текст не в кодировке UTF-8";
    // Unlinking is refused as well, although the file holds no block, because the encoding is
    // checked before the block is looked for.
    for (bool enable : {true, false}) {
        SCOPED_TRACE(enable ? "link" : "unlink");
        EXPECT_EQ(app.invoke("claude_link", {{"enable", enable}}).error, refusal);
    }
    EXPECT_EQ(app.invoke("claude_link_status").error, refusal);
    EXPECT_EQ(stamp_of(memory_file()), before);
    EXPECT_EQ(test::read_file(memory_file()), latin1);
}

TEST(ClaudeLinkPlaces, ClaudeConfigDirIsUsedByBothCommands)
{
    test::TempDir other;
    test::ProfileHarness app;
    // Set after the harness has been built, and still expected to take effect for both commands.
    test::ScopedEnv dir("CLAUDE_CONFIG_DIR", other.path().string());
    ASSERT_TRUE(app.invoke("claude_link", {{"enable", true}}).ok());
    EXPECT_EQ(test::read_file(other / "CLAUDE.md"), standard_block + "\n");
    // The usual folder must not be created on the side when another one is configured.
    EXPECT_FALSE(fs::exists(app.profile() / ".claude"));
    auto status = app.invoke("claude_link_status");
    EXPECT_EQ(status.text, R"({"linked":true,"path":")" + (other / "CLAUDE.md").string() + R"("})");
}

TEST(ClaudeLinkPlaces, AHomeFolderOutsideTheProfileGivesFullPaths)
{
    test::TempDir profile;
    test::ScopedEnv home("HOME", profile.path().string());
    // Clears the variable for this test, since a value from the surrounding environment would send
    // the block to another folder.
    test::ScopedEnv claude_dir("CLAUDE_CONFIG_DIR", std::nullopt);
    // This harness keeps the home folder outside the profile set above, so a path starting with ~
    // would not lead to it. The block has to name the files by their full paths.
    test::AppHarness app;
    ASSERT_TRUE(app.invoke("claude_link", {{"enable", true}}).ok());
    EXPECT_EQ(test::read_file(profile / ".claude/CLAUDE.md"),
              "<!-- kavra:begin -->\n@" + (app.home() / "CLAUDE.md").string() + "\n@"
                  + (app.home() / "memory/MEMORY.md").string() + "\n<!-- kavra:end -->\n");
}

}  // namespace
}  // namespace kavra::ext
