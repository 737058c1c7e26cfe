/*
 * Checks how the path stored in an attachment becomes a file in the attachments folder and is then
 * read, using real files in temporary directories. Each test builds its own tree and passes the
 * folder and an Attachment to resolve_attachment, read_attachment or both. Three outcomes are kept
 * apart: a found file, a success with an empty optional when the file is gone, and an error whose
 * Russian text is compared. The size test also calls read_file_capped directly, for the cap and
 * for paths that are not regular files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "chats/attachments.hpp"
#include "support/temp_dir.hpp"

namespace kavra::chats {
namespace {

using kavra::test::TempDir;
using kavra::test::write_file;
namespace fs = std::filesystem;

class AttachmentsTest : public ::testing::Test {
protected:
    fs::path folder() const { return home_.path() / "attachments"; }
    // The display name stays a.png whatever the path is, so the expected errors name «a.png» even
    // for secret.png or over.png.
    Attachment named(const fs::path& path) const { return Attachment{path.string(), "a.png", "image/png", std::nullopt}; }
    void sized(const fs::path& path, std::uintmax_t size)
    {
        // resize_file needs an existing file, hence the empty write first.
        write_file(path, "");
        fs::resize_file(path, size);  // sparse: no 50 MB written for real
    }

    TempDir home_;
    TempDir outside_;
};

TEST_F(AttachmentsTest, ResolvesOnlyRegularFilesInsideTheFolder)
{
    const std::string outside_text = "вложение «a.png» лежит вне папки вложений приложения";
    write_file(folder() / "Xy-a.png", "inside");
    write_file(outside_.path() / "secret.png", "secret");
    write_file(home_.path() / "beside.png", "beside");
    fs::create_directories(folder() / "sub");
    // The link lies in the folder but its target does not, so a check of the path's text alone
    // would accept it.
    fs::create_symlink(outside_.path() / "secret.png", folder() / "link.png");
    // Results come back canonical; if the temporary directory is reached through a symlink, paths
    // built from folder() would not compare equal.
    const fs::path canonical_folder = fs::canonical(folder());

    struct Row {
        const char* name;
        fs::path path;
        std::optional<fs::path> found;  // none: expect "none" unless error is set
        std::string error;
    };
    const Row rows[] = {
        {"in the folder", folder() / "Xy-a.png", canonical_folder / "Xy-a.png", ""},
        {"missing in the folder", folder() / "gone.png", std::nullopt, ""},
        {"older folder named attachments", outside_.path() / "old" / "attachments" / "Xy-a.png",
         canonical_folder / "Xy-a.png", ""},
        {"older folder, file gone", outside_.path() / "old" / "attachments" / "gone.png", std::nullopt, ""},
        {"a file elsewhere", outside_.path() / "secret.png", std::nullopt, outside_text},
        {"through attachments/..", folder() / ".." / "beside.png", std::nullopt, outside_text},
        {"missing, through attachments/..", folder() / ".." / "gone.png", std::nullopt, outside_text},
        {"missing elsewhere", outside_.path() / "gone.png", std::nullopt, outside_text},
        {"a link out of the folder", folder() / "link.png", std::nullopt, outside_text},
        {"a folder", folder() / "sub", std::nullopt, outside_text},
        {"the folder itself", folder(), std::nullopt, outside_text},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto resolved = resolve_attachment(folder(), named(row.path));
        auto read = read_attachment(folder(), named(row.path));
        if (!row.error.empty()) {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error().message, row.error);
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, row.error);
            continue;
        }
        ASSERT_TRUE(resolved) << resolved.error().message;
        // Compares optional with optional, so this also covers the rows where the call succeeds
        // with nothing found.
        EXPECT_EQ(*resolved, row.found);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->has_value(), row.found.has_value());
        if (row.found) {
            // Both found rows lead to the one file Xy-a.png, so its bytes also show that the older
            // path was redirected.
            EXPECT_EQ(**read, "inside");
        }
    }
}

TEST_F(AttachmentsTest, FolderThatIsAFileIsReported)
{
    write_file(folder(), "not a folder");
    auto resolved = resolve_attachment(folder(), named(folder() / "a.png"));
    ASSERT_FALSE(resolved);
    // rfind from position 0 is a starts-with test; the rest of the message is left open.
    EXPECT_EQ(resolved.error().message.rfind("папка вложений: ", 0), 0u) << resolved.error().message;
}

TEST_F(AttachmentsTest, CreatesTheFolderWhenMissing)
{
    auto resolved = resolve_attachment(folder(), named(folder() / "a.png"));
    ASSERT_TRUE(resolved);
    EXPECT_FALSE(resolved->has_value());
    EXPECT_TRUE(fs::is_directory(folder()));
}

TEST_F(AttachmentsTest, ReadsUpToFiftyMegabytes)
{
    // The limit is inclusive: 50 × 1024 × 1024 = 52'428'800 bytes are read, one byte more is
    // refused.
    sized(folder() / "exact.png", attachment_limit_bytes);
    sized(folder() / "over.png", attachment_limit_bytes + 1);

    auto exact = read_attachment(folder(), named(folder() / "exact.png"));
    ASSERT_TRUE(exact) << exact.error().message;
    ASSERT_TRUE(exact->has_value());
    EXPECT_EQ((*exact)->size(), 52'428'800u);

    auto over = read_attachment(folder(), named(folder() / "over.png"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "вложение «a.png» больше 50 МБ");

    // Here an oversized file is a success with too_big set and no bytes; read_attachment turned
    // the same file into an error.
    auto capped = read_file_capped(folder() / "over.png");
    ASSERT_TRUE(capped);
    EXPECT_TRUE(capped->too_big);
    EXPECT_TRUE(capped->bytes.empty());
    auto missing = read_file_capped(folder() / "none.png");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::not_found);

    // What is no regular file is refused on its descriptor before any read: a FIFO with no
    // writer, and a device that never ends.
    ASSERT_EQ(::mkfifo((folder() / "pipe.png").c_str(), 0644), 0);
    for (const fs::path& odd : {folder() / "pipe.png", fs::path("/dev/zero")}) {
        SCOPED_TRACE(odd.string());
        auto refused = read_file_capped(odd);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::io);
    }
}

}  // namespace
}  // namespace kavra::chats
