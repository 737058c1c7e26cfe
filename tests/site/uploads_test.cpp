/*
 * Runs the upload_files and upload_data commands of a fake desktop against a fake site and checks
 * both ends: the answer the command gives and the request the site received. A test writes its
 * files into a temporary folder, opens a desktop on the site's address, invokes the command and
 * then reads the recorded parts or requests. The recorded parts add up over a whole test, so
 * checks on their number count all earlier uploads of that test too. The last test calls the MIME
 * type check directly, with no site.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "site/api.hpp"
#include "site/fake_site.hpp"
#include "site/site_desktop.hpp"
#include "site/uploads.hpp"
#include "support/oversize_reply.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kavra::site {
namespace {

namespace fs = std::filesystem;
using test::ScriptedReply;

// The site's upload route: records each part and answers with `reply`.
class UploadSite {
public:
    UploadSite()
    {
        // The handler keeps a pointer to this object, so the object must stay where it was built;
        // its mutex member already rules out copies and moves. A request that does not parse as an
        // upload is counted and still gets the reply.
        site.route("/api/files", [this](const test::RecordedRequest& request) {
            std::lock_guard held(mutex_);
            auto part = test::parse_upload(request);
            if (part)
                parts_.push_back(*part);
            else
                ++unreadable_;
            return reply;
        });
    }

    // Returns a copy made under the lock, so a test can walk the list while the route may still
    // add to it.
    std::vector<test::UploadedPart> parts()
    {
        std::lock_guard held(mutex_);
        return parts_;
    }
    int unreadable()
    {
        std::lock_guard held(mutex_);
        return unreadable_;
    }

    test::FakeSite site;
    // The key "z" stands before "a" on purpose: a result that had its keys sorted on the way would
    // differ from this text. Tests replace the reply before they start the request it is meant
    // for.
    ScriptedReply reply = ScriptedReply::json(200, R"({"id":"f1","z":1,"a":2})");

private:
    std::mutex mutex_;
    std::vector<test::UploadedPart> parts_;
    int unreadable_ = 0;
};

class UploadTest : public ::testing::Test {
protected:
    // Each call builds a new desktop on the same site, so a test can start again with a fresh
    // session while the site keeps its records.
    std::unique_ptr<test::FakeDesktop> open(bool signed_in = true)
    {
        return std::make_unique<test::FakeDesktop>(test::site_desktop_options(
            site_.site.address(), signed_in, test::site_test_timing(std::make_shared<test::RetryWaits>())));
    }

    // The temporary stream is closed at the end of its statement, so the content is on disk before
    // the path is returned. Binary mode keeps the byte count exact, which the length checks rely
    // on.
    std::string file(const std::string& name, const std::string& content = "abc")
    {
        fs::path path = dir_.path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    static Json paths(std::vector<std::string> list) { return Json{{"paths", list}}; }

    UploadSite site_;
    test::TempDir dir_;
};

// An empty list is answered with an empty array before the session matters: the desktop is signed
// out, yet there is no error and no request.
TEST_F(UploadTest, NoPathsAskNothingEvenSignedOut)
{
    auto desktop = open(false);
    auto answer = desktop->invoke("upload_files", paths({}));
    ASSERT_TRUE(answer.result) << answer.error.value_or("");
    EXPECT_EQ(*answer.result, Json::array());
    EXPECT_TRUE(site_.site.server.requests().empty());
}

// Files go one after another and the first failure ends the command. With a.txt, a folder and
// b.txt, the site gets a.txt, the folder gives the error, and b.txt is not sent; the upload
// already made is not reported in the answer.
TEST_F(UploadTest, SendsEachFileInOrderUntilOneFails)
{
    auto desktop = open();
    const std::string a = file("a.txt", "hello");
    const std::string folder = (dir_.path() / "folder").string();
    fs::create_directory(folder);
    const std::string b = file("b.txt");
    auto answer = desktop->invoke("upload_files", paths({a, folder, b}));
    EXPECT_EQ(answer.error.value_or("(ok)"), "«" + folder + "» — это папка, а не файл");
    auto parts = site_.parts();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].field, "file");
    EXPECT_EQ(parts[0].file_name, "a.txt");
    EXPECT_EQ(parts[0].type, "text/plain");
    EXPECT_EQ(parts[0].length, 5u);
    auto request = site_.site.requests_for("/api/files").at(0);
    EXPECT_EQ(request.header("cookie"), "oxq_session=" + test::site_test_token);
    EXPECT_EQ(request.header("origin"), site_.site.server.base());
    EXPECT_EQ(request.header("accept"), "application/json");
    // The body is sent with a length known beforehand, not in chunks, so one header must be there
    // and the other must not.
    EXPECT_FALSE(request.header("content-length").empty());
    EXPECT_TRUE(request.header("transfer-encoding").empty());

    // When all files pass, the answer is an array with one site record per file. It is compared as
    // text, since comparing parsed objects might hide a change in key order.
    auto two = desktop->invoke("upload_files", paths({a, b}));
    ASSERT_TRUE(two.text) << two.error.value_or("");
    EXPECT_EQ(*two.text, R"([{"id":"f1","z":1,"a":2},{"id":"f1","z":1,"a":2}])");
}

// Each path is refused before a request is made. The pipe has no writer, so a plain blocking open
// for reading would hang on it; the file kind has to be found out without such an open.
TEST_F(UploadTest, PathsThatAreNoFilesFailAtOnce)
{
    auto desktop = open();
    const std::string missing = (dir_.path() / "nothing.txt").string();
    const std::string fifo = (dir_.path() / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string error;
    };
    for (const Case& row : {Case{missing, "«" + missing + "»: No such file or directory"},
                            Case{fifo, "«" + fifo + "» — это не обычный файл"},
                            Case{"/dev/null", "«/dev/null» — это не обычный файл"}}) {
        SCOPED_TRACE(row.path);
        auto answer = desktop->invoke("upload_files", paths({row.path}));
        EXPECT_EQ(answer.error.value_or("(ok)"), row.error);
    }
    EXPECT_TRUE(site_.site.server.requests().empty());
}

TEST_F(UploadTest, TypeAndNameComeFromThePath)
{
    auto desktop = open();
    // The upper-case extension shows that case does not matter for the type, and a name without an
    // extension falls back to the general binary type. In the third name the quote and the line
    // break would end the quoted file name or the header line, so they arrive as %22, %0D and %0A.
    ASSERT_TRUE(desktop->invoke("upload_files", paths({file("shot.PNG"), file("noext"), file("a\"b\r\nc.txt")})).result);
    auto parts = site_.parts();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].type, "image/png");
    EXPECT_EQ(parts[1].type, "application/octet-stream");
    EXPECT_EQ(parts[2].file_name, "a%22b%0D%0Ac.txt");
}

// Each row sets one site reply and states what the command makes of it: an error text or a result,
// and whether the session survives. Only the 401 row loses the token; the 413 row keeps it and
// passes on the site's own message.
TEST_F(UploadTest, SiteAnswersDecideTheResult)
{
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::optional<std::string> error;
        std::string text;
        bool signed_out;
    };
    // The reply carries a Location, so a client that follows redirects would ask for
    // /api/elsewhere. The check after the loop shows that nobody did, and the row expects the body
    // of the 302 itself as the result.
    auto redirect = ScriptedReply::json(302, R"({"moved":true})");
    redirect.headers.emplace_back("Location", "/api/elsewhere");
    std::vector<Case> cases = {
        {"401 signs out", ScriptedReply::json(401, "{}"), "сайт ответил ошибкой 401", "", true},
        {"413 gives the site's text", ScriptedReply::json(413, R"({"error":"слишком большой"})"), "слишком большой", "",
         false},
        {"a redirect is the answer", redirect, std::nullopt, R"([{"moved":true}])", false},
        {"HTML gives null", ScriptedReply::text(200, "<html></html>", "text/html"), std::nullopt, "[null]", false},
        {"a file record past the cap is refused",
         test::padded_json_reply(dir_.path() / "record.json", R"("id":"f1")", site_answer_cap_bytes + 1),
         "ответ сайта больше 32 МБ", "", false},
    };
    const std::string a = file("a.txt");
    for (auto& row : cases) {
        SCOPED_TRACE(row.name);
        site_.reply = row.reply;
        // A new desktop for each row, because the 401 row drops the session and would leave the
        // rows after it signed out.
        auto desktop = open();
        auto answer = desktop->invoke("upload_files", paths({a}));
        if (row.error) {
            EXPECT_EQ(answer.error.value_or("(ok)"), *row.error);
        } else {
            ASSERT_TRUE(answer.text) << answer.error.value_or("");
            EXPECT_EQ(*answer.text, row.text);
        }
        EXPECT_EQ(test::session_token(*desktop).has_value(), !row.signed_out);
    }
    EXPECT_TRUE(site_.site.requests_for("/api/elsewhere").empty());
}

// Raw uploads carry the bytes as the body and the name and type in headers. The name is
// percent-encoded UTF-8: %D0%BA%D0%BE%D1%82 gives "кот". Bytes that do not decode to UTF-8, such
// as %FF, and names sent unencoded fall back to the default name instead of failing.
TEST_F(UploadTest, RawUploadsReadTheirHeaders)
{
    auto desktop = open();
    struct Case {
        std::map<std::string, std::string> headers;
        std::string name;
        std::string type;
    };
    std::vector<Case> cases = {
        {{}, "картинка.png", "application/octet-stream"},
        {{{"x-name", "%D0%BA%D0%BE%D1%82.png"}, {"x-mime", "image/png"}}, "кот.png", "image/png"},
        {{{"x-name", "%FF"}}, "картинка.png", "application/octet-stream"},
        {{{"x-name", "\xd0\xba.png"}}, "картинка.png", "application/octet-stream"},
    };
    for (auto& row : cases) {
        auto answer = desktop->invoke_raw("upload_data", host::RawBody{.bytes = "PNG!", .headers = row.headers});
        ASSERT_TRUE(answer.text) << answer.error.value_or("");
        EXPECT_EQ(*answer.text, R"({"id":"f1","z":1,"a":2})");
    }
    auto parts = site_.parts();
    ASSERT_EQ(parts.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parts[i].file_name, cases[i].name);
        EXPECT_EQ(parts[i].type, cases[i].type);
        EXPECT_EQ(parts[i].length, 4u);
    }

    // Unlike a bad name, a bad type is an error, and so are JSON arguments in place of bytes. The
    // last count shows that neither call reached the site.
    auto bad_type = desktop->invoke_raw("upload_data", host::RawBody{.bytes = "x", .headers = {{"x-mime", "not a mime"}}});
    EXPECT_EQ(bad_type.error.value_or("(ok)"), "builder error");
    auto json = desktop->invoke("upload_data", Json{{"a", 1}});
    EXPECT_EQ(json.error.value_or("(ok)"), "ожидались байты файла");
    EXPECT_EQ(site_.parts().size(), cases.size());
}

// The process's peak resident memory in bytes, from /proc/self/status (VmHWM); 0 when unread.
std::uint64_t upload_test_peak_resident()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The line gives the value in kB after the six characters of the label. stoull skips the
        // blanks before the number and stops at the unit, so "VmHWM:  2048 kB" gives 2048 * 1024 =
        // 2097152.
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// The peak starts again from the memory in use now (a kernel feature since Linux 4.0); the
// resident size then.
std::uint64_t upload_test_reset_peak()
{
    // The temporary stream is flushed and closed at the end of this statement, so the reset is
    // done before the next line reads the peak.
    std::ofstream("/proc/self/clear_refs") << "5";
    return upload_test_peak_resident();
}

// Files go from disk piece by piece: a sparse 2 GiB file is sent whole, with a known length,
// while the program's memory stays where it was. The site only counts the body.
TEST_F(UploadTest, ALargeFileStreamsFromDisk)
{
    // 2 GiB is 2147483648, one more than a signed 32-bit number can hold, so a length kept in such
    // a type would show up here too.
    constexpr std::uint64_t size = std::uint64_t(2) << 30;
    // The site's handler runs in this same process, so a body kept by the server would count
    // towards the peak that is measured below.
    site_.site.server.count_bodies("/api/files");
    auto desktop = open();
    const fs::path big = dir_.path() / "big.bin";
    {
        std::ofstream touch(big, std::ios::binary);
    }
    // Growing the empty file leaves a hole, so the test does not have to write 2 GiB of data.
    fs::resize_file(big, size);

    // Reset only after the set-up, so that the peak read after the upload belongs to the upload
    // and not to earlier work.
    const std::uint64_t before = upload_test_reset_peak();
    ASSERT_GT(before, 0u);
    auto answer = desktop->invoke("upload_files", paths({big.string()}));
    const std::uint64_t peak = upload_test_peak_resident();
    ASSERT_TRUE(answer.result) << answer.error.value_or("");

    auto requests = site_.site.requests_for("/api/files");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].body_counted);
    EXPECT_EQ(requests[0].header("content-length"), std::to_string(requests[0].body_length));
    EXPECT_TRUE(requests[0].header("transfer-encoding").empty());
    auto parts = site_.parts();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].file_name, "big.bin");
    EXPECT_EQ(parts[0].length, size);
    // Holding the whole file in memory would pass this limit about twenty times over, while
    // buffers and other small growth stay under it.
    EXPECT_LT(peak - before, 100'000'000u) << "peak grew from " << before << " to " << peak << " bytes";
}

// A quoted parameter value may hold a space. Refused are an empty half on either side of the
// slash, a semicolon with nothing after it, a parameter without a value and a quote that is not
// closed.
TEST(MimeTypeTest, ReadsTypesWithParameters)
{
    for (const char* good : {"image/png", "text/plain; charset=utf-8", "a/b;x=\"y z\"", "application/vnd.a+json"})
        EXPECT_TRUE(is_mime_type(good)) << good;
    for (const char* bad : {"not a mime", "image/", "/png", "image/png;", "image/png; x", "a/b;x=\"y"})
        EXPECT_FALSE(is_mime_type(bad)) << bad;
}

}  // namespace
}  // namespace kavra::site
