/*
 * Checks how downloads from the web view are named, tracked and announced, and how two desktop
 * commands deal with tools and folders. A download goes through the handler in two calls:
 * requested picks the path and enters the download in the registry, and finished takes it out and
 * leads to a notice. The tests make these calls themselves, with the downloads folder set to a
 * temporary one, and then look at the returned paths, the notices and the registry. The command
 * tests at the end use the same desktop but not the handler.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/home.hpp"
#include "site/site_desktop.hpp"
#include "site/webview_downloads.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kavra::site {
namespace {

namespace fs = std::filesystem;

class WebviewDownloadTest : public ::testing::Test {
protected:
    WebviewDownloadTest()
        : desktop_(test::site_desktop_options("https://kavra.test/", false,
                                              test::site_test_timing(std::make_shared<test::RetryWaits>())))
    {
        // Points the known downloads folder at the temporary one, so the names are tested against
        // files the test controls and not against the user's own folder.
        desktop_.dialogs->folders[platform::KnownFolder::downloads] = folder_.path();
        handler_ = make_webview_downloads(desktop_.app());
    }

    void touch(const fs::path& path) { std::ofstream(path) << "x"; }

    // The notices shown so far, once the blocking pool showed them all.
    std::vector<platform::Toast> toasts(std::size_t count)
    {
        // The result of the wait is dropped. If the notices do not come in time the list is just
        // shorter, so callers must check its size.
        desktop_.pump_until([&] { return desktop_.notifier->toasts().size() >= count; });
        return desktop_.notifier->toasts();
    }

    Downloads& registry() { return desktop_.app().state<Downloads>(); }

    // Members are destroyed in reverse order, so the handler goes before the desktop whose app it
    // was made from.
    test::FakeDesktop desktop_;
    test::TempDir folder_;
    std::shared_ptr<platform::DownloadHandler> handler_;
};

// A name is taken when something on disk has it or a running download holds it. Here report.pdf is
// on disk and "report (2).pdf" is held by the first download, so the second gets number 3,
// although it suggests no name and takes it from the address.
TEST_F(WebviewDownloadTest, NamesTakeTheFirstFreeNumber)
{
    touch(folder_.path() / "report.pdf");
    std::string first = handler_->requested(1, "https://site.test/files/report.pdf", "report.pdf");
    EXPECT_EQ(first, (folder_.path() / "report (2).pdf").string());
    // The running download holds its name even before its file exists.
    std::string second = handler_->requested(2, "https://site.test/files/report.pdf", "");
    EXPECT_EQ(second, (folder_.path() / "report (3).pdf").string());

    struct Case {
        std::string url;
        std::string existing;
        std::string saved;
    };
    // The number goes before the last extension only, so archive.tar.gz becomes "archive.tar
    // (2).gz". A leading dot does not start an extension, so .env gets its number at the end. An
    // address that ends in a slash gives the default name.
    for (const Case& row : std::vector<Case>{{"https://s.test/.env", ".env", ".env (2)"},
                                             {"https://s.test/README", "README", "README (2)"},
                                             {"https://s.test/archive.tar.gz", "archive.tar.gz", "archive.tar (2).gz"},
                                             {"https://s.test/dir/", "файл", "файл (2)"}}) {
        SCOPED_TRACE(row.url);
        touch(folder_.path() / row.existing);
        EXPECT_EQ(handler_->requested(10, row.url, ""), (folder_.path() / row.saved).string());
    }
    // The link points to nothing, and fs::exists follows links and would call the name free. The
    // handler must look at the link itself, or the download would be written through it.
    fs::create_symlink(folder_.path() / "nowhere", folder_.path() / "link.bin");
    EXPECT_EQ(handler_->requested(11, "https://s.test/link.bin", ""), (folder_.path() / "link (2).bin").string());

    // A suggested full path is kept as it is: it is neither moved to the downloads folder nor
    // numbered.
    const fs::path chosen = "/elsewhere/given.bin";
    EXPECT_EQ(handler_->requested(12, "https://s.test/x", chosen.string()), chosen.string());
}

// The last path segment is decoded first and judged afterwards. %2E%2E becomes "..", which is no
// file name, so the default is used; a decoded slash, backslash or line break becomes "_", while a
// colon stays. The invalid byte %FF turns into the replacement character, and the query is cut
// off.
TEST(FileNameFromUrlTest, ReadsTheLastSegment)
{
    struct Case {
        const char* url;
        const char* name;
    };
    for (const Case& row : std::vector<Case>{{"https://s.test/a/report.pdf", "report.pdf"},
                                             {"https://s.test/a/", "файл"},
                                             {"blob:https://s.test/1234", "файл"},
                                             {"data:text/plain,hi", "файл"},
                                             {"https://s.test/%2E%2E", "файл"},
                                             {"https://s.test/a%2Fb%3Ac.txt", "a_b:c.txt"},
                                             {"https://s.test/%D0%BA%D0%BE%D1%82%FF.png", "кот\xef\xbf\xbd.png"},
                                             {"https://s.test/a%0Ab%5C.txt?x=1", "a_b_.txt"}}) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(file_name_from_url(row.url), row.name);
    }
}

TEST_F(WebviewDownloadTest, EachEndGivesOneNotice)
{
    // The first download fails and the second asks for the same address. The second is still saved
    // as report.pdf, without a number, so a failed download gives its name back.
    test::FakeDownloads::play(*handler_, 1, "https://s.test/report.pdf", false);
    test::FakeDownloads::play(*handler_, 2, "https://s.test/report.pdf", true);
    test::FakeDownloads::play(*handler_, 3, "https://s.test/x", true, "/srv/out/given.bin");
    auto shown = toasts(3);
    ASSERT_EQ(shown.size(), 3u);
    // Shown off the main thread, so in any order.
    auto find = [&](const std::string& body) {
        return std::find_if(shown.begin(), shown.end(), [&](const platform::Toast& t) { return t.body == body; });
    };
    auto failed = find("«report.pdf»: попробуйте ещё раз");
    ASSERT_NE(failed, shown.end());
    EXPECT_EQ(failed->title, "Файл не скачан");
    auto saved = find("«report.pdf» — в папке «Загрузки»");
    ASSERT_NE(saved, shown.end());
    EXPECT_EQ(saved->title, "Файл сохранён");
    EXPECT_FALSE(saved->sound);
    // For a file outside the downloads folder the notice shows the path of its folder instead of
    // the folder's friendly name.
    EXPECT_NE(find("«given.bin» — в папке /srv/out"), shown.end());
    EXPECT_TRUE(registry().empty());
}

// The registry counts downloads, not addresses. Two downloads share one URL here, and after the
// first ends the count must be 1; an entry per address would already be gone.
TEST_F(WebviewDownloadTest, OverlappingDownloadsOfOneAddressKeepTheRegistryBusy)
{
    const std::string url = "https://s.test/big.iso";
    std::string first = handler_->requested(1, url, "");
    std::string second = handler_->requested(2, url, "");
    EXPECT_NE(first, second);
    handler_->finished(1, url, first, true);
    EXPECT_EQ(registry().count(), 1u);
    handler_->finished(2, url, second, true);
    EXPECT_TRUE(registry().empty());
}

TEST_F(WebviewDownloadTest, CaptureScreenStartsTheFirstInstalledTool)
{
    test::TempDir bin;
    const fs::path record = bin.path() / "args";
    const fs::path tool = bin.path() / "gnome-screenshot";
    // The stream is closed at the end of the statement. That matters because Linux refuses to run
    // a file that is still open for writing.
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" > '" << record.string() << "'\n";
    fs::permissions(tool, fs::perms::owner_all);
    {
        // The test's folder stands first in the search path, so its script wins over a real tool
        // of that name on the machine.
        test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
        EXPECT_EQ(desktop_.reply_of("capture_screen", Json::object()), (Json{{"ok", true}, {"value", nullptr}}));
        // The command answers without waiting for the tool. The shell creates the output file
        // empty before echo fills it, so the wait asks for a size above zero and not just for the
        // file.
        ASSERT_TRUE(desktop_.pump_until([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
        std::ifstream in(record);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "-a -c");
    }
    // With nothing but an empty folder to search, no tool can be found, and the error names the
    // ones to install.
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(desktop_.reply_of("capture_screen", Json::object()),
              (Json{{"ok", false},
                    {"error",
                     "не найден инструмент для снимка области экрана: установите gnome-screenshot, Spectacle или "
                     "Flameshot"}}));
}

TEST_F(WebviewDownloadTest, OpenDataDirCreatesTheHomeFolder)
{
    const fs::path home = desktop_.app().state<KavraHome>().dir;
    // The folder is removed first, so its existence after the command shows that the command made
    // it.
    fs::remove_all(home);
    auto answer = desktop_.invoke("open_data_dir");
    ASSERT_TRUE(answer.result) << answer.error.value_or("");
    EXPECT_TRUE(fs::is_directory(home));
    ASSERT_FALSE(desktop_.opener->uris().empty());
    EXPECT_EQ(desktop_.opener->uris().back(), "file://" + home.string());

    // A plain file now sits where the folder should be, so the folder cannot be created and the
    // command has to report an error.
    fs::remove_all(home);
    std::ofstream(home) << "x";
    auto blocked = desktop_.invoke("open_data_dir");
    ASSERT_TRUE(blocked.error);
    EXPECT_FALSE(blocked.error->empty());
    fs::remove(home);
}

}  // namespace
}  // namespace kavra::site
