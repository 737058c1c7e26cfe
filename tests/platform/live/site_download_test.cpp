// A download that a site page starts in the main window, end to end on a display: WebKitGTK
// asks where it goes, the program's download handler names it in the user's Downloads folder
// (the XDG one of the test's own home), the file arrives whole and the desktop's notification
// server gets the notice. Needs a display (run under xvfb-run); skipped without one.
//
// GLib reads the XDG folders once per process, so the window part runs in a child process of
// this program (this test again, in a home of its own, marked by KAVRA_SITE_DOWNLOAD_CHILD);
// the notification server and the checks stay here.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/web_host.hpp"
#include "app/windows.hpp"
#include "core/json.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/fake_notification_server.hpp"
#include "platform/fake_portal.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/live/live_support.hpp"
#include "platform/notifier.hpp"
#include "site/webview_downloads.hpp"
#include "support/app_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* child_marker = "KAVRA_SITE_DOWNLOAD_CHILD";
const std::string report_bytes = "%PDF-1.4\n% отчёт\n" + std::string(300 * 1024, 'r') + "\n%%EOF\n";

// The site: a page whose link downloads the report, and the report.
LoopbackServer::Response site_download_page(const LoopbackServer::Request& request)
{
    if (request.path == "/files/report.pdf")
        return {200, "application/pdf", report_bytes};
    if (request.path == "/page")
        return {200, "text/html; charset=utf-8",
                R"(<!doctype html><html><body><a id="file" href="/files/report.pdf" download>отчёт</a>)"
                R"(<script>document.getElementById("file").click();</script></body></html>)"};
    return {404, "text/plain", "нет"};
}

// The program's own host, but its app page only sends the window on to the site's page.
class SitePageHost final : public platform::WebHost {
public:
    SitePageHost(std::shared_ptr<platform::WebHost> inner, std::string site_page)
        : inner_(std::move(inner)), site_page_(std::move(site_page))
    {
    }
    platform::SchemeAnswer serve_page(std::string_view) override
    {
        return platform::SchemeAnswer{200,
                                      {{"Content-Type", "text/html; charset=utf-8"}},
                                      "<!doctype html><script>location.href = " + Json(site_page_).dump() + ";</script>",
                                      {},
                                      0};
    }
    platform::SchemeAnswer serve_attachment(std::string_view uri, std::optional<std::string> range) override
    {
        return inner_->serve_attachment(uri, std::move(range));
    }
    void call(platform::BridgeRequest request) override { request.reply->reject("нет такой команды"); }
    bool allow_main_frame(std::string_view uri) override { return inner_->allow_main_frame(uri); }
    bool allow_frame(std::string_view uri) override { return inner_->allow_frame(uri); }
    void new_window(std::string_view uri) override { inner_->new_window(uri); }
    bool download(std::string_view uri, std::string_view name) override { return inner_->download(uri, name); }
    std::string download_requested(std::uintptr_t key, std::string_view uri, std::string_view proposed) override
    {
        return inner_->download_requested(key, uri, proposed);
    }
    void download_finished(std::uintptr_t key, std::string_view uri, std::string_view path, bool succeeded) override
    {
        inner_->download_finished(key, uri, path, succeeded);
    }

private:
    std::shared_ptr<platform::WebHost> inner_;
    std::string site_page_;
};

// The real notifier, counting the notices it has passed on.
class CountingNotifier final : public platform::Notifier {
public:
    explicit CountingNotifier(std::unique_ptr<platform::Notifier> inner) : inner_(std::move(inner)) {}
    void show(const platform::Toast& toast, Shown shown) override
    {
        inner_->show(toast, [this, shown = std::move(shown)](Result<void> outcome) {
            ++handled;
            if (shown)
                shown(std::move(outcome));
        });
    }
    std::atomic<int> handled{0};

private:
    std::unique_ptr<platform::Notifier> inner_;
};

// The child's part: the program's host, download handler, notifier and file dialogs around a
// real shell, whose main window goes to the site's page; ends once the notice went out.
void download_in_the_main_window()
{
    LoopbackServer site(site_download_page);
    ScopedEnv site_address("KAVRA_SITE", site.origin() + "/");
    AppHarness harness;
    ASSERT_TRUE(platform::init_display());
    auto host = std::make_shared<SitePageHost>(app::make_web_host(harness.app(), harness.core().dispatcher()),
                                               site.origin() + "/page");
    auto made = platform::make_desktop_shell(host, live_shell_settings(harness.home() / "shell"));
    ASSERT_TRUE(made);
    std::shared_ptr<platform::DesktopShell> shell = *made;

    auto notifier = std::make_shared<CountingNotifier>(platform::make_notifier());
    host::DesktopFacilities facilities;
    facilities.notifier = notifier;
    facilities.dialogs = platform::make_file_dialogs([shell](std::function<void()> work) { shell->post(std::move(work)); });
    facilities.downloads = site::make_webview_downloads(harness.app());
    harness.app().manage(std::make_shared<host::Desktop>(std::move(facilities)));

    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "index.html";
    spec.title = "Кавра";
    auto window = shell->create(spec, {});
    ASSERT_TRUE(window);
    (*window)->show();
    std::thread watcher([&] {
        eventually([&] { return notifier->handled > 0; }, 120s);
        shell->post([shell] { shell->quit(); });
    });
    run_bounded(*shell, 180s);
    watcher.join();
    EXPECT_EQ(notifier->handled, 1);
    auto downloads = harness.app().try_state<site::Downloads>();
    ASSERT_TRUE(downloads);
    EXPECT_TRUE(downloads->empty());
}

// Whether the process ended by itself and waits as a zombie for its status.
bool child_ended(pid_t pid)
{
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    auto state_at = stat.rfind(')');
    return state_at != std::string::npos && state_at + 2 < stat.size() && stat[state_at + 2] == 'Z';
}

TEST(SiteDownloadTest, ALinkOfASitePageSavesIntoDownloadsWithANotice)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run -a -s \"-screen 0 1600x1000x24\"";
    if (std::getenv(child_marker)) {
        download_in_the_main_window();
        return;
    }

    PrivateSessionBus bus;
    FakeNotificationServer server(bus.address(), /*body_markup=*/false);
    ASSERT_TRUE(server.ready());
    TempDir home;
    const fs::path downloads = home.path() / "Загрузки";
    fs::create_directories(downloads);
    fs::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";
    // A file of that name is already there: the new one gets the next free name.
    std::ofstream(downloads / "report.pdf") << "старый";

    const fs::path log = home.path() / "child.log";
    std::unique_ptr<Program> child;
    {
        ScopedEnv marker(child_marker, "1");
        child = std::make_unique<Program>(fs::read_symlink("/proc/self/exe").string(), home.path(), log,
                                          std::vector<std::string>{
                                              "--gtest_filter=SiteDownloadTest.ALinkOfASitePageSavesIntoDownloadsWithANotice"});
    }
    ASSERT_TRUE(eventually([&] { return child_ended(child->pid()); }, 240s)) << read_all(log);
    EXPECT_EQ(child->stop(), 0) << read_all(log);

    ASSERT_TRUE(server.wait_for(1)) << read_all(log);
    auto notices = server.received();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].summary, "Файл сохранён");
    EXPECT_EQ(notices[0].body, "«report (2).pdf» — в папке «Загрузки»");
    EXPECT_EQ(read_all(downloads / "report (2).pdf"), report_bytes);
    EXPECT_EQ(read_all(downloads / "report.pdf"), "старый");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"report (2).pdf", "report.pdf"}));
}

}  // namespace
}  // namespace kavra::test
