/*
 * Drives serve_attachment against a real directory tree and checks the status, headers and
 * streamed body of its answers. The fixture builds the tree anew for each test, request_for turns
 * a filesystem path into the encoded request, and read_all drains the body that comes back. The
 * path and range tables run under both BeneathOpen modes, so the two ways of opening must agree
 * row by row. Other tests cover an unusable folder, an empty file, a file that shrinks
 * mid-transfer and memory use on a 2 GiB file.
 */
#include "app/attachment_scheme.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/url_encoding.hpp"
#include "support/temp_dir.hpp"

namespace kavra::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The path part of convertFileSrc's address for `path`.
std::string request_for(std::string_view path)
{
    // Only this slash stays literal. The component set encodes the path's own slashes as well, so
    // /a/x.png becomes /%2Fa%2Fx.png.
    std::string out = "/";
    append_percent_encoded(out, path, PercentEncodeSet::component);
    return out;
}

// The name must match exactly, case included, and the first match wins. Nullopt keeps an absent
// header apart from an empty one, which the Content-Range check relies on.
std::optional<std::string> header(const AttachmentResponse& response, std::string_view name)
{
    for (const auto& [key, value] : response.headers)
        if (key == name)
            return value;
    return std::nullopt;
}

// Reads until a zero-length read marks the end. A read error is recorded as a non-fatal failure
// and the bytes so far are returned, because gtest's fatal assertions need a void function.
std::string read_all(AttachmentBody& body)
{
    std::string out;
    char buffer[37];  // an odd size, so chunks never line up with the file
    for (;;) {
        auto got = body.read(buffer);
        if (!got) {
            ADD_FAILURE() << got.error().message;
            return out;
        }
        if (*got == 0)
            return out;
        // Append by count: a short read leaves stale bytes in the rest of the buffer.
        out.append(buffer, *got);
    }
}

// The alphabet repeats every 26 bytes, so a range served from a slightly wrong offset shows up in
// the body: offset 900 must start with 'q' (900 % 26 = 16) and offset 990 with 'c'.
std::string thousand_bytes()
{
    std::string bytes;
    for (int i = 0; i < 1000; ++i)
        bytes += static_cast<char>('a' + i % 26);
    return bytes;
}

class AttachmentScheme : public ::testing::Test {
protected:
    // Must stay declared before folder_, whose initialiser uses it.
    TempDir dir_;
    fs::path folder_ = dir_ / "attachments";
    std::string png_ = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

    void SetUp() override
    {
        fs::create_directories(folder_ / "sub");
        write_file(folder_ / "x.png", png_);
        write_file(folder_ / "sub" / "y.png", png_);
        // The two files beside the folder hold text that differs from png_, so serving one by
        // mistake could not pass as the right body.
        write_file(dir_ / "x", "outside");
        write_file(dir_ / "secret.png", "outside");
        write_file(folder_ / "data.bin", thousand_bytes());
        fs::create_symlink(dir_ / "secret.png", folder_ / "out.png");
        fs::create_symlink(folder_ / "x.png", folder_ / "in.png");
        // This link sits outside the folder and leads to it, unlike the links below the folder: a
        // request may pass through it.
        fs::create_symlink(folder_, dir_ / "link-to-attachments");
        // A relative target resolves from the link's own directory, so this too reaches secret.png
        // beside the folder.
        fs::create_symlink("../secret.png", folder_ / "relative-out.png");
        fs::create_symlink(dir_.path(), folder_ / "way-out");
        fs::create_symlink(folder_ / "sub", folder_ / "sub-link");
        // An ordinary blocking open of a pipe without a writer would hang, so the pipe row also
        // needs the refusal to come without waiting. A fatal failure here skips the test body.
        ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);
    }
};

// Both ways of opening beneath the folder: openat2 where the kernel has it, and the walk that
// older kernels get.
constexpr BeneathOpen both_ways[] = {BeneathOpen::kernel_first, BeneathOpen::walk_only};

const char* name_of(BeneathOpen how)
{
    return how == BeneathOpen::kernel_first ? "openat2" : "walk";
}

TEST_F(AttachmentScheme, ServesOnlyRegularFilesInsideTheFolder)
{
    const std::string a = folder_.string();
    struct Row {
        const char* name;
        std::string request;
        int status;
    };
    // Links below the folder are refused even when their target is inside, while "." steps and
    // doubled slashes are accepted. Any ".." step is refused, also when it would end inside.
    // Decoding happens once: %2e%2e becomes "..", whereas %252e%252e becomes the literal name
    // %2e%2e, which does not exist here. A missing file gets the same 403 as a forbidden one, so
    // the status does not reveal which it was.
    const Row rows[] = {
        {"a file in the folder", request_for(a + "/x.png"), 200},
        {"the whole URI", "kavra-asset://localhost" + request_for(a + "/x.png"), 200},
        {"through a linked folder", request_for((dir_ / "link-to-attachments" / "x.png").string()), 200},
        {"a file in a subfolder", request_for(a + "/sub/y.png"), 200},
        {"dot steps", request_for(a + "/./sub//y.png"), 200},
        {"a link pointing inside", request_for(a + "/in.png"), 403},
        {"a link pointing out", request_for(a + "/out.png"), 403},
        {"a relative link pointing out", request_for(a + "/relative-out.png"), 403},
        {"a linked folder inside leading out", request_for(a + "/way-out/secret.png"), 403},
        {"a linked folder inside leading inside", request_for(a + "/sub-link/y.png"), 403},
        {"dot-dot out", request_for(a + "/../x"), 403},
        {"dot-dot out and back in", request_for(a + "/../attachments/x.png"), 403},
        {"dot-dot staying inside", request_for(a + "/sub/../x.png"), 403},
        {"encoded dot-dot", "/" + request_for(a).substr(1) + "%2F%2e%2e%2Fx", 403},
        {"double-encoded dot-dot", "/" + request_for(a).substr(1) + "%2F%252e%252e%2Fx", 403},
        {"NUL inside", request_for(a + "/x.png") + "%00", 403},
        {"NUL before the name", "/" + request_for(a).substr(1) + "%2F%00x.png", 403},
        {"relative path", request_for("attachments/x.png"), 403},
        {"the folder itself", request_for(a), 403},
        {"the folder with a slash", request_for(a + "/"), 403},
        {"a subfolder", request_for(a + "/sub"), 403},
        {"a named pipe", request_for(a + "/pipe"), 403},
        {"a missing file", request_for(a + "/none.png"), 403},
        {"a file beside the folder", request_for((dir_ / "secret.png").string()), 403},
        {"a folder name sharing the prefix", request_for(a + "-other/x.png"), 403},
        {"empty", "", 403},
        {"no leading slash", "x.png", 403},
    };
    // The file has to exist, or the prefix row would be refused merely as missing. The folder's
    // path is a string prefix of this one, so comparing text without a separator boundary would
    // let it through.
    fs::create_directories(dir_ / "attachments-other");
    write_file(dir_ / "attachments-other" / "x.png", png_);
    for (const auto& row : rows) {
        for (auto how : both_ways) {
            SCOPED_TRACE(std::string(row.name) + " (" + name_of(how) + ")");
            auto response = serve_attachment(folder_, row.request, std::nullopt, how);
            EXPECT_EQ(response.status, row.status);
            // Expected on refusals as well as on served files.
            EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "kavra-app://localhost");
            if (row.status == 200) {
                // Fatal, because the next line dereferences the body.
                ASSERT_TRUE(response.body);
                EXPECT_EQ(read_all(*response.body), png_);
                EXPECT_EQ(response.mime, "image/png");
            } else {
                EXPECT_FALSE(response.body);
                // A refusal names no path.
                EXPECT_EQ(response.text_body.find('/'), std::string::npos);
                // Headers are searched for the temp directory rather than for any slash, since the
                // allowed origin itself contains slashes.
                for (const auto& [key, value] : response.headers)
                    EXPECT_EQ(value.find(dir_.path().string()), std::string::npos) << key;
            }
        }
    }
}

// The first request names a file that exists, so the refusal comes from the missing root. In the
// second the root is itself a regular file and the request names that same file.
TEST_F(AttachmentScheme, FolderThatIsNotThereRefusesEverything)
{
    auto response = serve_attachment(dir_ / "missing", request_for((folder_ / "x.png").string()), std::nullopt);
    EXPECT_EQ(response.status, 403);
    response = serve_attachment(dir_ / "x", request_for((dir_ / "x").string()), std::nullopt);
    EXPECT_EQ(response.status, 403);
}

TEST_F(AttachmentScheme, ServesOneByteRange)
{
    const std::string bytes = thousand_bytes();
    struct Row {
        const char* name;
        std::optional<std::string> range;
        int status;
        std::optional<std::string> content_range;
        std::string body;
    };
    // For the 1000-byte file, a suffix of 100 starts at 1000 - 100 = 900, and an end of 5000 is
    // clamped to 999, leaving 10 bytes from 990. A suffix longer than the file covers all of it
    // but still answers 206. A well-formed range that selects no byte gets 416, while several
    // ranges, a reversed range or an unknown unit fall back to the whole file with 200.
    const Row rows[] = {
        {"no range", std::nullopt, 200, std::nullopt, bytes},
        {"first hundred", "bytes=0-99", 206, "bytes 0-99/1000", bytes.substr(0, 100)},
        {"from 900", "bytes=900-", 206, "bytes 900-999/1000", bytes.substr(900)},
        {"last hundred", "bytes=-100", 206, "bytes 900-999/1000", bytes.substr(900)},
        {"end past the file", "bytes=990-5000", 206, "bytes 990-999/1000", bytes.substr(990)},
        {"suffix longer than the file", "bytes=-5000", 206, "bytes 0-999/1000", bytes},
        {"one byte", "bytes=5-5", 206, "bytes 5-5/1000", bytes.substr(5, 1)},
        {"start at the end", "bytes=1000-", 416, "bytes */1000", ""},
        {"empty suffix", "bytes=-0", 416, "bytes */1000", ""},
        {"two ranges: ignored", "bytes=0-1,5-6", 200, std::nullopt, bytes},
        {"backwards: ignored", "bytes=50-10", 200, std::nullopt, bytes},
        {"other unit: ignored", "items=0-1", 200, std::nullopt, bytes},
        {"garbage: ignored", "bytes=x-y", 200, std::nullopt, bytes},
    };
    for (const auto& row : rows) {
        for (auto how : both_ways) {
            SCOPED_TRACE(std::string(row.name) + " (" + name_of(how) + ")");
            // The view borrows the row's string, which outlives the call and the reading of the
            // body.
            std::optional<std::string_view> range;
            if (row.range)
                range = *row.range;
            auto response = serve_attachment(folder_, request_for((folder_ / "data.bin").string()), range, how);
            EXPECT_EQ(response.status, row.status);
            // Compares optionals, so a 200 answer must carry no Content-Range at all.
            EXPECT_EQ(header(response, "Content-Range"), row.content_range);
            if (row.status == 416) {
                EXPECT_FALSE(response.body);
                continue;
            }
            EXPECT_EQ(header(response, "Accept-Ranges"), "bytes");
            // The length is that of the part sent, not of the file: 100 for bytes=0-99.
            EXPECT_EQ(header(response, "Content-Length"), std::to_string(row.body.size()));
            EXPECT_EQ(response.mime, "application/octet-stream");
            ASSERT_TRUE(response.body);
            // Checked before read_all, which uses the body up.
            EXPECT_EQ(response.body->remaining(), row.body.size());
            EXPECT_EQ(read_all(*response.body), row.body);
        }
    }
}

// An empty file has no byte 0, so even bytes=0- cannot be satisfied and gets 416 with a total of
// 0. Without a range it is a normal 200 whose first read returns zero.
TEST_F(AttachmentScheme, EmptyFileHasNoRangeButServesWhole)
{
    write_file(folder_ / "empty.txt", "");
    auto whole = serve_attachment(folder_, request_for((folder_ / "empty.txt").string()), std::nullopt);
    EXPECT_EQ(whole.status, 200);
    ASSERT_TRUE(whole.body);
    EXPECT_EQ(read_all(*whole.body), "");
    auto ranged = serve_attachment(folder_, request_for((folder_ / "empty.txt").string()), "bytes=0-");
    EXPECT_EQ(ranged.status, 416);
    EXPECT_EQ(header(ranged, "Content-Range"), "bytes */0");
}

TEST_F(AttachmentScheme, FileCutShortWhileSendingEndsWithAnError)
{
    auto response = serve_attachment(folder_, request_for((folder_ / "data.bin").string()), std::nullopt);
    ASSERT_TRUE(response.body);
    // Shrinks the file after the response was made for 1000 bytes. The 10 that remain are still
    // delivered, but the next read must fail: a plain zero would pass the truncated file off as
    // complete.
    fs::resize_file(folder_ / "data.bin", 10);
    char buffer[100];
    auto first = response.body->read(buffer);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 10u);
    EXPECT_FALSE(response.body->read(buffer));
}

// On Linux ru_maxrss is in KiB and is a high-water mark for the whole process, so a difference
// between two calls shows growth of the peak, not current use.
long max_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(AttachmentScheme, TwoGibibyteSparseFileStreamsInBoundedMemory)
{
    // Widened before the shift, because 2 << 30 does not fit a 32-bit int.
    const std::uint64_t size = std::uint64_t{2} << 30;
    {
        write_file(folder_ / "big.bin", "");
        // Growing the file leaves a hole that reads as zeros, so on a file system with sparse
        // files the 2 GiB take almost no disk space.
        fs::resize_file(folder_ / "big.bin", size);
    }
    long before = max_rss_kib();
    auto response = serve_attachment(folder_, request_for((folder_ / "big.bin").string()), std::nullopt);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(header(response, "Content-Length"), std::to_string(size));
    ASSERT_TRUE(response.body);
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        auto got = response.body->read(buffer);
        ASSERT_TRUE(got);
        if (*got == 0)
            break;
        total += *got;
    }
    EXPECT_EQ(total, size);
    // Streaming holds one buffer, not the file: far less than its 2 GiB.
    EXPECT_LT(max_rss_kib() - before, 64L * 1024);
}

}  // namespace
}  // namespace kavra::app
