// A page loaded ahead of its window: the window built later with the same label and page takes
// the loading view instead of loading the page again; one asking for another page gets a view
// of its own, and the unclaimed page never reaches the host. Needs a display (run under
// xvfb-run); skipped without one.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/live/live_support.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

// Each page reports its own name and its window's label, then the host ends the loop.
std::string reporting_page(const std::string& name)
{
    return "<!doctype html><html><body><script>"
           "window.__KAVRA__.invoke('report', {page: '" + name + "', label: window.__KAVRA__.window.label});"
           "</script></body></html>";
}

class PageHost final : public OnePageHost {
public:
    PageHost() : OnePageHost({}) {}
    platform::SchemeAnswer serve_page(std::string_view uri) override
    {
        std::string name = uri.ends_with("a.html") ? "a" : "b";
        ++served[name];
        return platform::SchemeAnswer{200, {{"Content-Type", "text/html; charset=utf-8"}}, reporting_page(name), {}, 0};
    }
    void call(platform::BridgeRequest request) override
    {
        windows.push_back(request.window);
        take_report(request);
    }

    std::map<std::string, int> served;
    std::vector<std::string> windows;  // of every call that reached the host
};

TEST(PreloadTest, TheWindowTakesItsPreloadedPageAndNoOther)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    ASSERT_TRUE(platform::init_display());

    struct Row {
        const char* name;
        const char* preloaded;
        const char* created;
        int loads_of_a;  // how often a.html was served once the window's page reported; -1: unknown
    };
    const Row rows[] = {
        {"same page: loaded once, by the preload", "a.html", "a.html", 1},
        // The unused preload may or may not have asked for its page by then.
        {"another page: loaded for the window; the preload stays unused", "a.html", "b.html", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir data;
        auto host = std::make_shared<PageHost>();
        auto made = platform::make_desktop_shell(host, live_shell_settings(data.path()));
        ASSERT_TRUE(made);
        auto shell = *made;
        host->shell = shell.get();

        platform::WindowSpec spec;
        spec.label = "main";
        spec.title = "preload";
        spec.page = row.preloaded;
        shell->preload(spec);
        spec.page = row.created;
        auto window = shell->create(spec, {});
        ASSERT_TRUE(window);
        EXPECT_EQ(shell->find("main"), *window);
        (*window)->show();

        run_bounded(*shell);

        ASSERT_EQ(host->windows, std::vector<std::string>{"main"}) << "only the window's own page reaches the host";
        std::string created = row.created;
        EXPECT_EQ(host->report["page"], created.substr(0, 1));
        EXPECT_EQ(host->report["label"], "main");
        if (row.loads_of_a >= 0) {
            EXPECT_EQ(host->served["a"], row.loads_of_a);
        }
        if (created == "b.html") {
            EXPECT_EQ(host->served["b"], 1);
        }
    }
}

}  // namespace
}  // namespace kavra::test
