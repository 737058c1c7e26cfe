/*
 * Runs `save_file` and `open_file` against a scripted site and checks the reply, the files left on
 * disk, the requests the site received and what the opener was given. `save_file` asks for a
 * target first and fetches only once it has one. `open_file` writes into `kavra-files` under
 * `XDG_RUNTIME_DIR` and then hands the file to the opener. The fixture's folder serves as both the
 * downloads folder and the save target, so counting its entries shows any leftovers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "site/downloads.hpp"
#include "site/fake_site.hpp"
#include "site/site_desktop.hpp"
#include "site/thread_writes.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kavra::site {
namespace {

namespace fs = std::filesystem;
using test::ScriptedReply;

// Gives an empty string when the file cannot be opened, so a missing file shows up as a content
// mismatch.
std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts direct entries only, hidden ones included, and throws when the folder does not exist.
std::size_t entries_in(const fs::path& folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] auto& entry : fs::directory_iterator(folder))
        ++count;
    return count;
}

// Several batches of the download's writes.
const std::string& big_file()
{
    // Made once and shared by the server's replies and the comparisons. The bytes repeat every 251
    // positions, a length that no power-of-two block is a multiple of, so a block lost, repeated
    // or out of place changes the content.
    static const std::string bytes = [] {
        std::string made(8u << 20, '\0');
        for (std::size_t i = 0; i < made.size(); ++i)
            made[i] = static_cast<char>(i * 7 % 251);
        return made;
    }();
    return bytes;
}

// The id after `/api/files/` picks the reply: a few ids stand for failures or special bodies, and
// any other gives `file <id>`.
class DownloadTest : public ::testing::Test {
protected:
    DownloadTest()
    {
        site_.route("/api/files/", [](const test::RecordedRequest& request) {
            const std::string id = request.target.substr(std::string("/api/files/").size());
            if (id == "gone")
                return ScriptedReply::json(404, R"({"error":"нет"})");
            if (id == "broken")
                return ScriptedReply::text(500, "сбой");
            if (id == "locked")
                return ScriptedReply::json(401, "{}");
            // Sends 40 bytes and then cuts the connection, so the download fails after it has
            // begun.
            if (id == "half") {
                ScriptedReply cut = ScriptedReply::text(200, std::string(40, 'h'));
                cut.after = ScriptedReply::After::cut;
                return cut;
            }
            if (id == "big")
                return ScriptedReply::text(200, big_file());
            if (id == "script")
                return ScriptedReply::text(200, "#!/bin/sh\necho hi\n");
            return ScriptedReply::text(200, "file " + id);
        });
        site_.answer("/p/x", ScriptedReply::text(200, "page file"));
    }

    // Each call makes a separate desktop on the same site and folder. `signed_in` decides whether
    // it starts with a session.
    std::unique_ptr<test::FakeDesktop> open(bool signed_in = true)
    {
        auto desktop = std::make_unique<test::FakeDesktop>(test::site_desktop_options(
            site_.address(), signed_in, test::site_test_timing(std::make_shared<test::RetryWaits>())));
        desktop->dialogs->folders[platform::KnownFolder::downloads] = dir_.path();
        return desktop;
    }

    // save_file into `dir_/saved.bin`.
    Json save(test::FakeDesktop& desktop, const std::string& url, const std::string& name = "saved.bin")
    {
        // Queued before the command is sent, since the dialog takes its answer when it is shown.
        desktop.dialogs->answer({dir_.path() / "saved.bin"});
        return desktop.reply_of("save_file", Json{{"url", url}, {"name", name}});
    }

    test::FakeSite site_;
    test::TempDir dir_;
};

TEST_F(DownloadTest, SavesOnlyFilesOfTheSite)
{
    auto desktop = open();
    struct Case {
        std::string url;
        Json reply;
        std::string content = {};
    };
    const std::string saved = (dir_.path() / "saved.bin").string();
    // Offers the same path on a different origin. It would answer 200, so only the address check
    // keeps the file from being saved, and its request log must stay empty.
    test::ScriptedHttpServer other([](const test::RecordedRequest&, std::size_t) { return ScriptedReply::text(200, "x"); });
    std::vector<Case> cases = {
        {"/api/files/x", Json{{"ok", true}, {"value", saved}}, "file x"},
        {site_.server.base() + "/p/x", Json{{"ok", true}, {"value", saved}}, "page file"},
        {"/api/messages/x", Json{{"ok", false}, {"error", "это не ссылка на файл сайта"}}},
        {other.base() + "/api/files/x", Json{{"ok", false}, {"error", "это не ссылка на файл сайта"}}},
        {"/api/files/gone", Json{{"ok", false}, {"error", "файл удалён"}}},
        {"/api/files/broken", Json{{"ok", false}, {"error", "ошибка 500"}}},
        {"/api/files/locked", Json{{"ok", false}, {"error", "ошибка 401"}}},
    };
    for (auto& row : cases) {
        SCOPED_TRACE(row.url);
        // Clears the previous row's file; otherwise a failed download would seem to have saved
        // something.
        fs::remove(saved);
        EXPECT_EQ(save(*desktop, row.url), row.reply);
        EXPECT_EQ(fs::exists(saved), row.reply["ok"].get<bool>());
        if (!row.content.empty()) {
            EXPECT_EQ(read_all(saved), row.content);
        }
        // One entry after a success means no temporary file stays beside the saved one; a failure
        // must leave the folder empty.
        EXPECT_EQ(entries_in(dir_.path()), row.content.empty() ? 0u : 1u);
    }
    EXPECT_TRUE(other.requests().empty());
    // The 401 row failed only its own download: the session is still there, unlike after a 401 on
    // an event stream.
    EXPECT_TRUE(test::session_token(*desktop).has_value());
    auto request = site_.requests_for("/api/files/x").at(0);
    EXPECT_EQ(request.header("cookie"), "oxq_session=" + test::site_test_token);
    EXPECT_TRUE(request.header("origin").empty());
    EXPECT_TRUE(request.header("accept").empty() || request.header("accept") == "*/*");
    auto dialog = desktop->dialogs->shown().at(0);
    EXPECT_EQ(dialog.title, "Сохранить файл");
    EXPECT_EQ(dialog.proposed_name, "saved.bin");
    EXPECT_EQ(dialog.start_folder, dir_.path());
}

TEST_F(DownloadTest, SignedOutFetchesWithoutACookie)
{
    auto desktop = open(false);
    EXPECT_EQ(save(*desktop, "/api/files/x")["ok"], true);
    EXPECT_TRUE(site_.requests_for("/api/files/x").at(0).header("cookie").empty());
}

TEST_F(DownloadTest, CancelledSaveAsksNothingAndBrokenDownloadLeavesNothing)
{
    // No answer is queued, so the first dialog is cancelled, and the empty request log shows that
    // fetching waits for the user's choice. In the proposed name the slash of `../x` becomes `_`,
    // giving `.._x`, and then the leading dots are trimmed.
    auto desktop = open();
    EXPECT_EQ(desktop->reply_of("save_file", Json{{"url", "/api/files/x"}, {"name", "../x"}}),
              (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(desktop->dialogs->shown().at(0).proposed_name, "_x");
    EXPECT_TRUE(site_.server.requests().empty());

    auto broken = save(*desktop, "/api/files/half");
    EXPECT_EQ(broken["ok"], false);
    // The bytes received before the cut must not stay behind, neither under the chosen name nor
    // under a temporary one.
    EXPECT_EQ(entries_in(dir_.path()), 0u);
}

// The runtime's workers never wait on the disk: the file's bytes are written by the blocking
// pool, whichever command saves it.
TEST_F(DownloadTest, TheFileIsWrittenOffTheRuntimeWorkers)
{
    // The folder and the variable are declared before the desktop, so both outlast it.
    test::TempDir runtime_dir;
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime_dir.path().string());
    auto desktop = open();
    const auto workers = test::worker_thread_ids(desktop->app().runtime(), 2);
    // The baseline is taken once the desktop is running, so its start-up writes are not counted.
    const std::uint64_t before = test::bytes_written_by(workers);

    EXPECT_EQ(save(*desktop, "/api/files/big")["ok"], true);
    // Compared inside `EXPECT_TRUE` so that a failure does not print two 8 MiB strings.
    EXPECT_TRUE(read_all(dir_.path() / "saved.bin") == big_file());
    EXPECT_EQ(desktop->reply_of("open_file", Json{{"url", "/api/files/big"}, {"name", "big.bin"}})["ok"], true);
    EXPECT_TRUE(read_all(runtime_dir.path() / "kavra-files" / "big.bin") == big_file());

    const std::uint64_t by_workers = test::bytes_written_by(workers) - before;
    // The two commands store 16 MiB between them. The limit of 1 MiB leaves the workers room for
    // small writes of their own but not for the file's bytes.
    EXPECT_LT(by_workers, big_file().size() / 8) << "bytes the runtime's workers wrote";
}

TEST_F(DownloadTest, OpenedFilesLiveInAPrivateFolder)
{
    test::TempDir runtime;
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    auto desktop = open();
    const fs::path folder = runtime.path() / "kavra-files";

    EXPECT_EQ(desktop->reply_of("open_file", Json{{"url", "/api/files/one"}, {"name", "a:b?.txt"}}),
              (Json{{"ok", true}, {"value", nullptr}}));
    // The second file has the same name and replaces the first: the folder still has one entry,
    // now with the second content.
    EXPECT_EQ(desktop->reply_of("open_file", Json{{"url", "/api/files/two"}, {"name", "a:b?.txt"}})["ok"], true);
    EXPECT_EQ(read_all(folder / "a_b_.txt"), "file two");
    EXPECT_EQ(entries_in(folder), 1u);
    struct stat info {};
    // `lstat` does not follow links, so the mode and owner checked are those of the entry itself.
    // The mode must be exactly 0700, with no access for group or others.
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    auto opened = desktop->opener->uris();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], "file://" + (folder / "a_b_.txt").string());

    // A script is stored like any other file but only revealed in its folder: the count of opened
    // addresses stays at two.
    EXPECT_EQ(desktop->reply_of("open_file", Json{{"url", "/api/files/script"}, {"name", "run.sh"}})["ok"], true);
    EXPECT_EQ(desktop->opener->uris().size(), 2u);
    ASSERT_EQ(desktop->opener->reveals().size(), 1u);
    EXPECT_EQ(desktop->opener->reveals()[0], (folder / "run.sh").string());

    fs::remove_all(folder);
    // The folder is now a link to another directory. The command must refuse it and write nothing
    // through it, which the empty `dir_` confirms.
    fs::create_symlink(dir_.path(), folder);
    auto planted = desktop->reply_of("open_file", Json{{"url", "/api/files/one"}, {"name", "x.txt"}});
    EXPECT_EQ(planted, (Json{{"ok", false}, {"error", "небезопасная папка для файлов: " + folder.string()}}));
    EXPECT_EQ(entries_in(dir_.path()), 0u);
}

// The order of the steps shows in the results. Control characters are replaced before trimming, so
// a leading tab becomes `_` instead of vanishing. Leading dots go but a trailing one stays, and a
// name left empty becomes the fallback.
TEST(SanitizeFileNameTest, ReplacesThenTrimsThenCuts)
{
    struct Case {
        std::string name;
        std::string expected;
    };
    // 300 letters of two bytes each are cut to 180 letters, which is 360 bytes: the limit counts
    // characters, not bytes.
    std::string long_name;
    std::string first_180;
    for (int i = 0; i < 300; ++i) {
        long_name += "ж";
        if (i < 180)
            first_180 += "ж";
    }
    for (const Case& row : std::vector<Case>{{"../x", "_x"},
                                             {"  ..  ", "файл"},
                                             {long_name, first_180},
                                             {"a.", "a."},
                                             {"\tx", "_x"},
                                             {"a:b?.md", "a_b_.md"},
                                             {"\xc2\x85name", "_name"},
                                             {" \xe2\x80\x83 x ", "x"},
                                             {"", "файл"}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sanitize_file_name(row.name), row.expected);
    }
}

}  // namespace
}  // namespace kavra::site
