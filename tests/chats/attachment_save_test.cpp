/*
 * Tests the storing functions directly, without the app or its commands. Two table-driven tests
 * fix how a given name becomes a shown name and a file name, and how the type is chosen from the
 * given type or the extension. The other two check the size limit on both ways in, for bytes
 * already in memory and for a local file, and that a refusal comes before anything is written or
 * read.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "chats/attachments.hpp"
#include "support/temp_dir.hpp"

namespace kavra::chats {
namespace {

using kavra::test::TempDir;
using kavra::test::write_file;
namespace fs = std::filesystem;

// Sixteen characters from an alphabet of 64 that needs no escaping in a path or URL.
bool is_url_safe_id(std::string_view id)
{
    return id.size() == 16 && id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
                                  == std::string_view::npos;
}

TEST(AttachmentSaveTest, NamesAreShownAndStoredByTheirOwnRules)
{
    // One given name leads to two results: shown is what the user reads, stored is the part of the
    // file name after the id.
    struct Row {
        const char* name;
        std::string given;
        std::string shown;
        std::string stored;
    };
    const std::string x150(150, 'x');
    const std::string letters250 = [] {
        std::string out;
        for (int i = 0; i < 250; ++i)
            out += "ж";
        return out;
    }();
    // Cuts at n letters by counting 2n bytes, which is right just for text made wholly of two-byte
    // letters.
    auto first_chars = [](const std::string& text, std::size_t n) {  // two-byte letters
        return text.substr(0, 2 * n);
    };
    // Both names keep the last path part, but stored is stricter. A colon or question mark becomes
    // an underscore, leading dots go, and "file" stands in when nothing remains. It holds at most
    // 100 characters: 150 x and .jpeg become 95 x and .jpeg. An extension of 20 letters is too
    // long to keep, so that name is cut to 100 x. Limits count characters, not bytes: 250 Cyrillic
    // letters show as 200 and are stored as 100.
    const Row rows[] = {
        {"windows path", "C:\\dir\\report.txt", "report.txt", "report.txt"},
        {"trailing slash", "dir/", "файл", "файл"},
        {"leading dot", ".hidden", ".hidden", "hidden"},
        {"only dots", "...", "...", "file"},
        {"reserved characters", "a:b?.png", "a:b?.png", "a_b_.png"},
        {"long name with an extension", x150 + ".jpeg", x150 + ".jpeg", std::string(95, 'x') + ".jpeg"},
        {"extension over 16", x150 + "." + std::string(20, 'e'), x150 + "." + std::string(20, 'e'),
         std::string(100, 'x')},
        {"controls and white space", " \aотчёт.pdf\u00A0", "отчёт.pdf", "отчёт.pdf"},
        {"250 letters", letters250, first_chars(letters250, 200), first_chars(letters250, 100)},
        {"empty", "", "файл", "файл"},
    };
    TempDir home;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto saved = save_attachment(home.path() / "attachments", row.given, "", "bytes");
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(saved->name, row.shown);
        fs::path path(saved->path);
        EXPECT_EQ(path.parent_path(), home.path() / "attachments");
        std::string file = path.filename().string();
        // Guards the indexing and substr below: 16 characters of id, a dash, and at least one more
        // for the name.
        ASSERT_GT(file.size(), 17u);
        EXPECT_TRUE(is_url_safe_id(file.substr(0, 16))) << file;
        EXPECT_EQ(file[16], '-');
        EXPECT_EQ(file.substr(17), row.stored);
        EXPECT_EQ(test::read_file(path), "bytes");
        EXPECT_EQ(saved->size, 5u);
    }
}

TEST(AttachmentSaveTest, TypesComeFromTheGivenTypeOrTheExtension)
{
    struct Row {
        std::string given;
        std::string name;
        std::string mime;
    };
    // The given type wins if it has text on both sides of the slash and is not
    // application/octet-stream, which says nothing about the content. Otherwise the extension
    // decides, in any case of letters. A name that is just ".png" has no extension. Source files
    // are not all text: .cpp is, while .java and .go stay unknown, and .ts counts as video though
    // .tsx does not.
    const Row rows[] = {
        {"Image/PNG; charset=x", "a.bin", "image/png"},
        {"", "a.pdf", "application/pdf"},
        {"application/octet-stream", "a.pdf", "application/pdf"},
        {"text", "a.pdf", "application/pdf"},
        {"/x", "a.pdf", "application/pdf"},
        {"x/", "a.pdf", "application/pdf"},
        {"text/plain ; x", "a.pdf", "text/plain"},
        {"", "A.PNG", "image/png"},
        {"", ".png", "application/octet-stream"},
        {"", "noext", "application/octet-stream"},
        {"", "a.jpg", "image/jpeg"},
        {"", "a.jpeg", "image/jpeg"},
        {"", "a.jfif", "image/jpeg"},
        {"", "a.gif", "image/gif"},
        {"", "a.webp", "image/webp"},
        {"", "a.heic", "image/heic"},
        {"", "a.avif", "image/avif"},
        {"", "a.svg", "image/svg+xml"},
        {"", "a.txt", "text/plain"},
        {"", "a.log", "text/plain"},
        {"", "a.py", "text/plain"},
        {"", "a.c", "text/plain"},
        {"", "a.cpp", "text/plain"},
        {"", "a.h", "text/plain"},
        {"", "a.cs", "text/plain"},
        {"", "a.ini", "text/plain"},
        {"", "a.cfg", "text/plain"},
        {"", "a.md", "text/markdown"},
        {"", "a.json", "application/json"},
        {"", "a.csv", "text/csv"},
        {"", "a.js", "text/javascript"},
        {"", "a.jsx", "text/javascript"},
        {"", "a.ts", "video/vnd.dlna.mpeg-tts"},
        {"", "a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"", "a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"", "a.mp3", "audio/mpeg"},
        {"", "a.mp4", "video/mp4"},
        {"", "a.java", "application/octet-stream"},
        {"", "a.exe", "application/octet-stream"},
        {"", "a.go", "application/octet-stream"},
        {"", "a.kt", "application/octet-stream"},
        {"", "a.tsx", "application/octet-stream"},
        {"", "a.vue", "application/octet-stream"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.given + " " + row.name);
        EXPECT_EQ(attachment_mime(row.given, row.name), row.mime);
    }
}

TEST(AttachmentSaveTest, CheckedSaveRefusesMoreThanFiftyMegabytes)
{
    TempDir home;
    std::string big(attachment_limit_bytes + 1, 'b');
    // The folder part of the given name is left out of the message.
    auto refused = save_attachment_checked(home.path(), "/x/big.bin", "", big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "файл «big.bin» больше 50 МБ");
    // The size is checked before anything is created, so not even a temporary file appears.
    EXPECT_TRUE(fs::is_empty(home.path()));
    // One byte less is exactly the limit, which is accepted.
    big.pop_back();
    EXPECT_TRUE(save_attachment_checked(home.path(), "big.bin", "", big));
}

TEST(AttachmentSaveTest, OversizedLocalFileIsRefusedBeforeAnyRead)
{
    TempDir home;
    const fs::path big = home.path() / "big.bin";
    write_file(big, "");
    fs::resize_file(big, attachment_limit_bytes + 1);  // sparse
    std::atomic<int> reads = 0;
    // Stands in for the file reader and passes each call on to the real one, so the counter shows
    // whether the file was opened for its content.
    auto counting = [&reads](const fs::path& path, std::uint64_t cap) {
        ++reads;
        return read_user_file(path, cap);
    };
    auto refused = attach_local_file(home.path() / "attachments", big, counting);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "файл «big.bin» больше 50 МБ");
    // The refusal rests on the file's size alone, so 50 MB are not read just to be thrown away.
    EXPECT_EQ(reads.load(), 0);

    fs::resize_file(big, attachment_limit_bytes);
    auto stored = attach_local_file(home.path() / "attachments", big, counting);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(reads.load(), 1);
    // The holes of a sparse file read as zeros, so the stored copy still has the full length.
    EXPECT_EQ(stored->size, attachment_limit_bytes);
    EXPECT_EQ(stored->mime, "application/octet-stream");
}

}  // namespace
}  // namespace kavra::chats
