/*
 * Exercises the commands that store an attachment, from raw bytes, a local or ssh path, or a site
 * file id. Each source ends in a copy under the home's attachments folder and an answer with its
 * name, type, size or path, so the tests compare that answer with the file on disk and count
 * stored files to show that refused input leaves none. Remote files are fetched through a runner
 * placed in the agent's services: first a local shell, then a real ssh login. The last two tests
 * cover the kavra invoke program and the real site client.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/agent.hpp"
#include "agent/runtime/agent_services.hpp"
#include "host/app.hpp"
#include "chats/attachments.hpp"
#include "chats/site_api.hpp"
#include "core/captured_run.hpp"
#include "core/runtime.hpp"
#include "site/fake_site.hpp"
#include "support/agent/local_sh_runner.hpp"
#include "support/app_harness.hpp"
#include "support/fake_site_api.hpp"
#include "support/remote/test_sshd.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/remote/remote_run.hpp"
#include "core/shell_quote.hpp"

namespace kavra::chats {
namespace {

using kavra::test::AppHarness;
using kavra::test::TempDir;
using kavra::test::write_file;
namespace fs = std::filesystem;

class AttachmentCommandsTest : public ::testing::Test {
protected:
    fs::path attachments() const { return harness_.home() / "attachments"; }
    // Zero before the first save, when the folder may not exist yet; the error_code overload keeps
    // that case from throwing.
    std::size_t stored_count() const
    {
        std::error_code ec;
        if (!fs::is_directory(attachments(), ec))
            return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(attachments()), fs::directory_iterator()));
    }
    // The bytes travel as a raw body beside empty JSON arguments, so the name and type have to
    // come in headers.
    test::Outcome save(std::string bytes, std::map<std::string, std::string> headers)
    {
        return harness_.invoke("local_attachment_save", Json::object(), host::RawBody{std::move(bytes), std::move(headers)});
    }
    test::Outcome from_path(const std::string& path)
    {
        return harness_.invoke("local_attachment_from_path", Json{{"path", path}});
    }
    test::Outcome from_site(const std::string& id, const std::string& name = "v.mp4")
    {
        return harness_.invoke("local_attachment_from_site", Json{{"fileId", id}, {"name", name}, {"mime", "video/mp4"}});
    }
    // A command that succeeded gives a marker text, so comparing it with an expected error fails
    // readably.
    std::string error_of(const test::Outcome& outcome) { return outcome.error.value_or("(answered)"); }

    AppHarness harness_;
    // Source files live apart from the app's home, so a stored copy cannot be mistaken for its
    // original.
    TempDir outside_;
};

TEST_F(AttachmentCommandsTest, SavesRawBodiesUpToFiftyMegabytes)
{
    // The limit itself is allowed; one byte more is refused below.
    auto exact = save(std::string(attachment_limit_bytes, 'a'), {{"x-name", "a.bin"}});
    ASSERT_TRUE(exact.ok()) << error_of(exact);
    EXPECT_EQ((*exact.result)["size"], attachment_limit_bytes);
    EXPECT_EQ(fs::file_size((*exact.result)["path"].get<std::string>()), attachment_limit_bytes);

    auto over = save(std::string(attachment_limit_bytes + 1, 'a'), {{"x-name", "a.bin"}});
    EXPECT_EQ(error_of(over), "файл больше 50 МБ");
    // Still just the first file: the refused body left nothing in the folder.
    EXPECT_EQ(stored_count(), 1u);

    // Empty content is a valid attachment. Without headers the name and type fall back to
    // defaults.
    auto empty = save("", {});
    ASSERT_TRUE(empty.ok()) << error_of(empty);
    EXPECT_EQ((*empty.result)["size"], 0);
    EXPECT_EQ((*empty.result)["name"], "файл");
    EXPECT_EQ((*empty.result)["mime"], "application/octet-stream");

    // Plain JSON arguments are refused even with a name, because they carry no bytes.
    auto json = harness_.invoke("local_attachment_save", Json{{"name", "a.png"}});
    EXPECT_EQ(error_of(json), "ожидались байты файла");
}

TEST_F(AttachmentCommandsTest, HeadersGiveTheNameAndType)
{
    // The name is percent-encoded UTF-8, since header values are not a dependable place for raw
    // Cyrillic. The empty type counts as not given, so .pdf decides it.
    auto saved = save("%PDF", {{"x-name", "%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf"}, {"x-mime", ""}});
    ASSERT_TRUE(saved.ok()) << error_of(saved);
    EXPECT_EQ((*saved.result)["name"], "отчёт.pdf");
    EXPECT_EQ((*saved.result)["mime"], "application/pdf");
    const std::string path = (*saved.result)["path"];
    EXPECT_EQ(fs::path(path).parent_path(), attachments());
    // The stored name is an id, a dash and the cleaned name, so just its end can be compared.
    EXPECT_TRUE(path.ends_with("-отчёт.pdf")) << path;
    EXPECT_EQ(test::read_file(path), "%PDF");

    // A given type is lowered and loses its parameters, and it is enough for a name without an
    // extension.
    auto typed = save("png", {{"x-name", "shot"}, {"x-mime", "Image/PNG; charset=x"}});
    ASSERT_TRUE(typed.ok()) << error_of(typed);
    EXPECT_EQ((*typed.result)["mime"], "image/png");
}

TEST_F(AttachmentCommandsTest, FailedWriteLeavesNothingBehind)
{
    fs::remove_all(attachments());
    // A regular file where the folder should be makes the write fail for any user, root included,
    // which removing permissions would not.
    write_file(attachments(), "not a folder");
    auto failed = save("png", {{"x-name", "a.png"}});
    EXPECT_TRUE(error_of(failed).starts_with("не удалось сохранить вложение «a.png»: ")) << error_of(failed);
    // Searches the home itself, the parent of the blocked path, for temporary files the failed
    // save might have left.
    for (const auto& entry : fs::directory_iterator(harness_.home()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    EXPECT_EQ(test::read_file(attachments()), "not a folder");
}

TEST_F(AttachmentCommandsTest, LocalPathsAreCheckedBeforeReading)
{
    write_file(outside_.path() / "notes.md", "# notes");
    auto stored = from_path((outside_.path() / "notes.md").string());
    ASSERT_TRUE(stored.ok()) << error_of(stored);
    EXPECT_EQ((*stored.result)["name"], "notes.md");
    EXPECT_EQ((*stored.result)["mime"], "text/markdown");
    EXPECT_EQ(test::read_file((*stored.result)["path"].get<std::string>()), "# notes");

    fs::create_directories(outside_.path() / "dir");
    const fs::path big = outside_.path() / "big.bin";
    write_file(big, "");
    // Growing the file by resize sets its length without writing 50 MB of data.
    fs::resize_file(big, attachment_limit_bytes + 1);
    // An ordinary open of a FIFO for reading waits for a writer, and none will come here, so the
    // kind of file has to be checked before it is opened.
    ASSERT_EQ(::mkfifo((outside_.path() / "fifo").c_str(), 0600), 0);

    struct Row {
        std::string path;
        std::string error;
    };
    // One row for each refusal: folder, missing file, oversized file, FIFO and character device.
    // The messages show the last part of the path, not all of it.
    const Row rows[] = {
        {(outside_.path() / "dir").string(), "«dir» — это папка, а не файл"},
        {(outside_.path() / "x.txt").string(), "файл «x.txt» не найден"},
        {big.string(), "файл «big.bin» больше 50 МБ"},
        {(outside_.path() / "fifo").string(), "«fifo» — это не обычный файл"},
        {"/dev/null", "«null» — это не обычный файл"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(error_of(from_path(row.path)), row.error);
    }
    // Notes.md alone was stored.
    EXPECT_EQ(stored_count(), 1u);
}

TEST_F(AttachmentCommandsTest, RemoteFilesComeThroughTheRunner)
{
    auto runner = std::make_shared<test::LocalShRunner>(outside_.path(), outside_.path().string());
    // Replaces the runner before the first ssh path is used. Commands then run against the
    // temporary folder, and the host h is just a placeholder in the address.
    harness_.app().state<agent::Agent>().services()->remote = runner;
    const std::string root = outside_.path().string();
    write_file(outside_.path() / "a.txt", "remote bytes");
    fs::create_directories(outside_.path() / "d");
    write_file(outside_.path() / "big", "");
    fs::resize_file(outside_.path() / "big", attachment_limit_bytes + 1);

    auto stored = from_path("ssh://h" + root + "/a.txt");
    ASSERT_TRUE(stored.ok()) << error_of(stored);
    EXPECT_EQ((*stored.result)["name"], "a.txt");
    EXPECT_EQ((*stored.result)["mime"], "text/plain");
    EXPECT_EQ(test::read_file((*stored.result)["path"].get<std::string>()), "remote bytes");
    // The checks and the copy are one command, so the file needs a single remote run.
    ASSERT_EQ(runner->commands().size(), 1u);
    // The script names its own refusals: exit 2 when the path is not a regular file, exit 3 when
    // it is past 52,428,800 bytes, with the reason on stderr. That text is what the user sees
    // after the file name, as the two errors below show. The path goes through sh_quote, and "$f"
    // stays quoted at each use, so spaces in it do not split it.
    EXPECT_EQ(runner->commands()[0],
              "f=" + sh_quote(root + "/a.txt")
                  + "; [ -f \"$f\" ] || { echo 'не файл' >&2; exit 2; }; [ \"$(wc -c < \"$f\")\" -le 52428800 ] || "
                    "{ echo 'больше 50 МБ' >&2; exit 3; }; cat -- \"$f\"");

    EXPECT_EQ(error_of(from_path("ssh://h" + root + "/d")), "«d» на сервере: не файл");
    EXPECT_EQ(error_of(from_path("ssh://h" + root + "/big")), "«big» на сервере: больше 50 МБ");
    EXPECT_EQ(stored_count(), 1u);
}

TEST_F(AttachmentCommandsTest, RemoteOutputPastTheLimitIsStopped)
{
    // A file that passes the size check and then grows: the runner's cap stops the copy.
    auto runner = std::make_shared<test::LocalShRunner>(outside_.path(), outside_.path().string());
    workspace::RemoteTarget target = workspace::parse_remote_uri("ssh://h/x")->target;
    // The coroutine refers to this lambda's captures, so the lambda must live until it finishes;
    // waiting on the future below ensures that.
    auto run = [&]() -> boost::asio::awaitable<std::optional<Result<workspace::RemoteOutput>>> {
        // Asks for 100,000 bytes under a cap of 1,000, so the output is sure to pass it.
        co_return co_await runner->run_remote(target, "head -c 100000 /dev/zero", std::nullopt, std::nullopt, 1000);
    };
    std::optional<Result<workspace::RemoteOutput>> got =
        boost::asio::co_spawn(harness_.app().runtime().executor(), run(), boost::asio::use_future).get();
    // The optional says whether the runner gave an outcome at all; the Result inside it then has
    // to be the failure.
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got);
    // The overflow is recognised by the kind of error, not by its wording.
    EXPECT_TRUE(process::is_output_over_cap(got->error()));
}

TEST_F(AttachmentCommandsTest, RemoteFilesComeOverARealSshLogin)
{
    std::string why;
    test::TestSshd* sshd = test::shared_sshd(why);
    // A server that cannot start fails the test with the reason; it is not skipped.
    ASSERT_NE(sshd, nullptr) << why;
    auto runner = std::make_shared<workspace::ToolsRemoteRunner>(sshd->tools());
    harness_.app().state<agent::Agent>().services()->remote = runner;
    const std::string root = outside_.path().string();
    // The root is an absolute path and begins with a slash, so it follows the port directly.
    const std::string address = "ssh://" + sshd->user() + "@127.0.0.1:" + std::to_string(sshd->port()) + root;
    write_file(outside_.path() / "a.txt", "remote bytes");
    fs::create_directories(outside_.path() / "d");
    write_file(outside_.path() / "big", "");
    fs::resize_file(outside_.path() / "big", attachment_limit_bytes + 1);

    auto stored = from_path(address + "/a.txt");
    ASSERT_TRUE(stored.ok()) << error_of(stored);
    EXPECT_EQ((*stored.result)["name"], "a.txt");
    EXPECT_EQ(test::read_file((*stored.result)["path"].get<std::string>()), "remote bytes");
    // The same texts as with the local shell: the script's stderr has to survive the trip through
    // ssh.
    EXPECT_EQ(error_of(from_path(address + "/d")), "«d» на сервере: не файл");
    EXPECT_EQ(error_of(from_path(address + "/big")), "«big» на сервере: больше 50 МБ");
    EXPECT_EQ(stored_count(), 1u);

    // Output past the call's cap stops the copy over ssh too.
    auto run = [&]() -> boost::asio::awaitable<std::optional<Result<workspace::RemoteOutput>>> {
        co_return co_await runner->run_remote(sshd->target(), "head -c 100000 /dev/zero", std::nullopt, std::nullopt, 1000);
    };
    std::optional<Result<workspace::RemoteOutput>> got =
        boost::asio::co_spawn(harness_.app().runtime().executor(), run(), boost::asio::use_future).get();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got);
    EXPECT_TRUE(process::is_output_over_cap(got->error()));
}

TEST_F(AttachmentCommandsTest, SiteFilesAreCheckedAndBounded)
{
    auto site = std::make_shared<test::FakeSiteApi>();
    harness_.app().state<SiteApiSource>().attach(site);

    // A slash, a parent folder, one character past 128, and nothing at all: each would give a
    // wrong request path, so they are refused before the site is asked.
    for (const std::string& id : std::vector<std::string>{"a/b", "..", std::string(129, 'a'), std::string()}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(error_of(from_site(id)), "неверный id файла");
    }
    EXPECT_TRUE(site->downloads().empty());

    site->fail_downloads("файл удалён");
    // 128 characters is the longest id let through. The request reaches the site, whose own error
    // text is passed on unchanged.
    EXPECT_EQ(error_of(from_site(std::string(128, 'a'))), "файл удалён");
    ASSERT_EQ(site->downloads().size(), 1u);
    EXPECT_EQ(site->downloads()[0].path, "/api/files/" + std::string(128, 'a'));

    // 600 << 20 is 629,145,600 bytes, well past the 512 MB allowed.
    site->serve_file(std::uint64_t{600} << 20);
    EXPECT_EQ(error_of(from_site("big")), "файл «v.mp4» больше 512 МБ");
    ASSERT_EQ(site->downloads().size(), 2u);
    // The cap is 512 × 1,048,576 + 1. The one extra byte tells a file of exactly the limit from a
    // longer one without fetching the rest.
    EXPECT_EQ(site->downloads()[1].cap_bytes, 536'870'913u);
    EXPECT_LE(site->downloads()[1].handed_bytes, 536'870'913u);
    // The part already downloaded does not remain as an attachment.
    EXPECT_EQ(stored_count(), 0u);

    // Past 50 MB but within 512 MB: site files skip the attachment limit.
    site->serve_file(attachment_limit_bytes + 1);
    // Letters of both cases, digits, a dash and an underscore are all accepted in an id.
    auto stored = from_site("Ab-9_z");
    ASSERT_TRUE(stored.ok()) << error_of(stored);
    EXPECT_EQ((*stored.result)["name"], "v.mp4");
    EXPECT_EQ((*stored.result)["mime"], "video/mp4");
    EXPECT_EQ((*stored.result)["size"], attachment_limit_bytes + 1);
    // Index 2 is the third download, after the failed one and the oversized one. The refused ids
    // never got this far.
    EXPECT_EQ(site->downloads()[2].path, "/api/files/Ab-9_z");
}

TEST(AttachmentInvokeTest, KavraInvokeStoresARawBody)
{
    TempDir home;
    TempDir dir;
    // One request per line: the body is base64 because JSON text cannot hold arbitrary bytes, and
    // the headers are the same ones the command takes elsewhere.
    write_file(dir.path() / "in.jsonl",
               R"({"id":1,"cmd":"local_attachment_save","body_base64":"aGVsbG8=",)"
               R"("headers":{"x-name":"%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf","x-mime":""}})"
               "\n");
    // The program runs as its own process with its own home, set for that process alone. The macro
    // has to be a string literal, since it is joined to its neighbours at compile time.
    const std::string command = "KAVRA_HOME='" + home.path().string() + "' '" KAVRA_INVOKE_PATH "' < '"
                                + (dir.path() / "in.jsonl").string() + "' > '" + (dir.path() / "out.jsonl").string()
                                + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Parsing the whole output as one value also requires that one request gave one answer and
    // nothing else on stdout.
    Json line = Json::parse(test::read_file(dir.path() / "out.jsonl"));
    ASSERT_TRUE(line.contains("result")) << line.dump();
    EXPECT_EQ(line["result"]["name"], "отчёт.pdf");
    EXPECT_EQ(line["result"]["mime"], "application/pdf");
    EXPECT_EQ(line["result"]["size"], 5);
    EXPECT_EQ(test::read_file(line["result"]["path"].get<std::string>()), "hello");
}

TEST(AttachmentSiteTest, SiteFilesComeThroughTheSiteClient)
{
    test::FakeSite site;
    site.answer("/api/files/abc", test::ScriptedReply::text(200, "видео", "video/mp4"));
    // Declared before the harness, so the app finds the fake site's address from its start and the
    // variable outlives the app.
    test::ScopedEnv env("KAVRA_SITE", site.address());
    AppHarness harness;
    auto stored = harness.invoke("local_attachment_from_site", Json{{"fileId", "abc"}, {"name", "v.mp4"}, {"mime", "video/mp4"}});
    ASSERT_TRUE(stored.ok()) << stored.error.value_or("");
    // Five Cyrillic letters at two bytes each: the size counts bytes, not characters.
    EXPECT_EQ((*stored.result)["size"], 10);
    auto requests = site.requests_for("/api/files/abc");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].header("cookie").empty());
    // No reply is scripted for this id, and the command turns the site's answer into the text for
    // a deleted file.
    auto missing = harness.invoke("local_attachment_from_site", Json{{"fileId", "gone"}, {"name", "v.mp4"}, {"mime", "video/mp4"}});
    EXPECT_EQ(missing.error.value_or("(answered)"), "файл удалён");
}

}  // namespace
}  // namespace kavra::chats
