// A document made from a blob by the app page shares the app's origin but is no app page: the
// main window that shows it must refuse its bridge calls, while calls of the app page itself
// go through before and after. Needs a display (run under xvfb-run); skipped without one.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/live/live_support.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

// First load: one call of its own, then the main window shows a blob document that calls the
// bridge straight through fetch and comes back to the app with the status it got. Back on the
// app page, that status is reported.
constexpr const char* app_page = R"HTML(<!doctype html><html><body><script>
(async () => {
  const k = window.__KAVRA__;
  const back = new URLSearchParams(location.search);
  if (back.has("blob")) {
    await k.invoke("report", { blob: back.get("blob") });
    return;
  }
  await k.invoke("from_app", {});
  const doc = "<!doctype html><html><body><script>" +
    "fetch('kavra-ipc://localhost/from_blob', { method: 'POST', body: '{}' })" +
    ".then((r) => String(r.status), (e) => 'blocked')" +
    ".then((s) => { location.href = 'kavra-app://localhost/back.html?blob=' + s; });" +
    "<\/script></body></html>";
  location.href = URL.createObjectURL(new Blob([doc], { type: "text/html" }));
})();
</script></body></html>)HTML";

class BlobHost final : public OnePageHost {
public:
    BlobHost() : OnePageHost(app_page) {}
    void call(platform::BridgeRequest request) override
    {
        commands.push_back(request.command);
        if (request.command == "report")
            take_report(request);
        else
            request.reply->resolve(Json(nullptr));
    }
    bool allow_main_frame(std::string_view uri) override
    {
        return uri.starts_with("kavra-app:") || uri.starts_with("blob:");
    }

    std::vector<std::string> commands;  // of every call that reached the host
};

TEST(BlobDocumentTest, MainWindowShowingABlobDocumentRefusesItsCalls)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    ASSERT_TRUE(platform::init_display());
    TempDir data;
    auto host = std::make_shared<BlobHost>();
    auto shell = platform::make_desktop_shell(host, live_shell_settings(data.path()));
    ASSERT_TRUE(shell);
    host->shell = shell->get();

    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "index.html";
    spec.title = "blob";
    auto window = (*shell)->create(spec, {});
    ASSERT_TRUE(window);
    (*window)->show();
    run_bounded(**shell);

    ASSERT_TRUE(host->report.is_object()) << "the app page never reported";
    EXPECT_EQ(host->report["blob"], "403");
    EXPECT_EQ(host->commands, (std::vector<std::string>{"from_app", "report"}));
}

}  // namespace
}  // namespace kavra::test
