// The window theme as pages see it (prefers-color-scheme): set light or dark by the page, or
// following the desktop portal's colour scheme, including a change while the program runs.
// Needs a display (run under xvfb-run).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/fake_portal.hpp"
#include "platform/live/live_support.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

constexpr const char* theme_page = R"HTML(<!doctype html><html><body><script>
const k = window.__KAVRA__;
const dark = matchMedia("(prefers-color-scheme: dark)");
const seen = [];
const until = (want) => new Promise((resolve) => {
  const check = () => { if (dark.matches === want) { dark.removeEventListener("change", check); seen.push(want ? "dark" : "light"); resolve(); } };
  dark.addEventListener("change", check);
  check();
});
(async () => {
  await k.window.setTheme("dark");
  await until(true);
  await k.window.setTheme("light");
  await until(false);
  await k.window.setTheme(null);
  await until(true);
  await k.invoke("desktop_turns_light", {});
  await until(false);
  await k.window.setTheme("dark");
  await until(true);
  await k.window.setTheme(null);
  await until(false);
  await k.window.setTheme("light");
  await k.invoke("desktop_turns_dark", {});
  const held = dark.matches ? "dark" : "light";
  await k.window.setTheme(null);
  await until(true);
  await k.invoke("done", { seen, held });
})();
</script></body></html>)HTML";

class ThemeHost final : public OnePageHost {
public:
    ThemeHost()
        : OnePageHost(theme_page)
    {
    }
    void call(platform::BridgeRequest request) override
    {
        if (request.command == "desktop_turns_light" || request.command == "desktop_turns_dark") {
            portal->announce("org.freedesktop.appearance", "color-scheme", request.command == "desktop_turns_dark" ? 1 : 2);
            request.reply->resolve(Json(nullptr));
        } else if (request.command == "done") {
            take_report(request);
        } else {
            OnePageHost::call(std::move(request));
        }
    }

    FakePortal* portal = nullptr;
};

TEST(ThemeTest, PagesFollowTheChosenThemeOrTheDesktops)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    ASSERT_TRUE(platform::init_display());
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    FakePortal portal(bus.address());
    ASSERT_TRUE(portal.ready());
    portal.value = 1;  // the desktop prefers dark

    TempDir data;
    auto host = std::make_shared<ThemeHost>();
    host->portal = &portal;
    auto shell = platform::make_desktop_shell(host, live_shell_settings(data.path()));
    ASSERT_TRUE(shell);
    host->shell = shell->get();
    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "theme.html";
    spec.title = "theme";
    auto window = (*shell)->create(spec, {});
    ASSERT_TRUE(window);
    (*window)->show();
    run_bounded(**shell, std::chrono::seconds(60));

    // Dark and light as asked; the desktop's dark and its change to light; the page's own
    // choice again, then the desktop's latest value once the page follows it again. While the
    // page's choice holds, the desktop's change does not show.
    ASSERT_TRUE(host->report.is_object()) << "the page never saw every theme";
    EXPECT_EQ(host->report["seen"], (Json{"dark", "light", "dark", "light", "dark", "light", "dark"}));
    EXPECT_EQ(host->report["held"], "light");
}

}  // namespace
}  // namespace kavra::test
