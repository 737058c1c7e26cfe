#include <gtest/gtest.h>

#include "app/shell_state.hpp"
#include "app/shortcut_switch.hpp"
#include "core/settings.hpp"
#include "support/fake_desktop.hpp"

namespace kavra::test {
namespace {

FakeDesktop::Options shortcut_desktop(bool refused = false)
{
    FakeDesktop::Options options;
    options.timing.main_window_show_delay = std::chrono::seconds(3600);
    if (refused)
        options.before_setup = [](FakeDesktop& desktop) { desktop.shortcuts->refuse = "сочетание уже перехвачено"; };
    return options;
}

bool stored_wish(FakeDesktop& desktop) { return Settings(desktop.home() / "settings.json").get().shortcut; }

TEST(ShortcutSwitchTest, SwitchingOnTwiceRegistersOnceAndOffAlwaysSucceeds)
{
    FakeDesktop desktop(shortcut_desktop());
    ASSERT_EQ(desktop.shortcuts->attempts.size(), 1u);
    auto on = desktop.invoke("set_shortcut", Json{{"enabled", true}});
    EXPECT_EQ(on.result, Json(true));
    EXPECT_EQ(desktop.shortcuts->attempts.size(), 1u);

    EXPECT_EQ(desktop.invoke("set_shortcut", Json{{"enabled", false}}).result, Json(false));
    EXPECT_FALSE(stored_wish(desktop));
    EXPECT_EQ(desktop.tray->shortcut->checked, false);
    // Off when it is already off: still an answer of false and nothing stored as on.
    EXPECT_EQ(desktop.invoke("set_shortcut", Json{{"enabled", false}}).result, Json(false));
    EXPECT_EQ(desktop.invoke("app_info").result->at("shortcut"), Json(false));

    EXPECT_EQ(desktop.invoke("set_shortcut", Json{{"enabled", true}}).result, Json(true));
    EXPECT_EQ(desktop.shortcuts->attempts.size(), 2u);
    EXPECT_TRUE(stored_wish(desktop));
    EXPECT_EQ(desktop.tray->shortcut->checked, true);
    EXPECT_EQ(desktop.invoke("set_shortcut", Json::object()).error.has_value(), true);
}

TEST(ShortcutSwitchTest, RefusedRegistrationNamesTheShortcutAndStoresOff)
{
    FakeDesktop desktop(shortcut_desktop(/*refused=*/true));
    // A refusal at start leaves the wish stored, so the next start tries again.
    EXPECT_TRUE(stored_wish(desktop));
    auto answer = desktop.invoke("set_shortcut", Json{{"enabled", true}});
    EXPECT_EQ(answer.error, "Alt+Space занята другой программой: сочетание уже перехвачено");
    EXPECT_FALSE(stored_wish(desktop));
    EXPECT_FALSE(desktop.app().state<app::Shell>().prefs().shortcut);
    EXPECT_EQ(desktop.tray->shortcut->checked, false);
    EXPECT_EQ(desktop.invoke("app_info").result->at("shortcut"), Json(false));
}

TEST(ShortcutSwitchTest, SettingsCommandSwitchesThroughTheMainThread)
{
    FakeDesktop desktop(shortcut_desktop());
    auto off = desktop.invoke("settings_set", Json{{"patch", {{"shortcut", false}}}});
    ASSERT_FALSE(off.error) << *off.error;
    EXPECT_EQ(off.result->at("shortcut"), Json(false));
    EXPECT_FALSE(desktop.shortcuts->registered.contains("Alt+Space"));
    EXPECT_EQ(desktop.tray->shortcut->checked, false);

    desktop.shortcuts->refuse = "занято";
    auto on = desktop.invoke("settings_set", Json{{"patch", {{"shortcut", true}}}});
    EXPECT_EQ(on.error, "Alt+Space занята другой программой: занято");
    EXPECT_FALSE(stored_wish(desktop));
}

TEST(ShortcutSwitchTest, PressTogglesTheQuickWindowAndReleaseDoesNothing)
{
    FakeDesktop desktop(shortcut_desktop());
    desktop.shortcuts->play("Alt+Space", platform::ShortcutState::pressed);
    auto quick = desktop.windows->fake("quick");
    ASSERT_TRUE(quick);
    EXPECT_TRUE(quick->shown);
    desktop.shortcuts->play("Alt+Space", platform::ShortcutState::released);
    EXPECT_TRUE(quick->shown);
    desktop.shortcuts->play("Alt+Space", platform::ShortcutState::pressed);
    EXPECT_FALSE(quick->shown);
    app::on_global_shortcut(desktop.app(), "Ctrl+Space", platform::ShortcutState::pressed);
    EXPECT_FALSE(quick->shown);
}

}  // namespace
}  // namespace kavra::test
