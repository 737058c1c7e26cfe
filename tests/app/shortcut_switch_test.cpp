/*
 * Drives the global shortcut switch through a fake desktop and checks that the places showing it
 * agree: the command's answer, the stored settings, the shell's preferences, app_info and the
 * tray. Starting a FakeDesktop already registers the stored keys, or Alt+Space by default, so a
 * refusal meant for the start must be in place before setup, while a later one is set on the
 * running desktop. What the steps of a test build on is the fake's list of attempts and its set of
 * registered keys.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/shell_state.hpp"
#include "app/shortcut_switch.hpp"
#include "core/settings.hpp"
#include "support/fake_desktop.hpp"

namespace kavra::test {
namespace {

FakeDesktop::Options shortcut_desktop(bool refused = false)
{
    FakeDesktop::Options options = FakeDesktop::without_reveal();
    // Registration happens while the desktop is being constructed, so the refusal is planted in
    // before_setup; set on the finished desktop it would come too late for the start.
    if (refused)
        options.before_setup = [](FakeDesktop& desktop) { desktop.shortcuts->refuse = "сочетание уже перехвачено"; };
    return options;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opens settings.json afresh from the desktop's home, so it tells what a restart would find and
// not what the running shell holds in memory.
bool stored_wish(FakeDesktop& desktop) { return Settings(desktop.home() / "settings.json").get().shortcut; }

TEST(ShortcutSwitchTest, SwitchingOnTwiceRegistersOnceAndOffAlwaysSucceeds)
{
    FakeDesktop desktop(shortcut_desktop());
    // The start has made the first attempt; the counts below build on it.
    ASSERT_EQ(desktop.shortcuts->attempts.size(), 1u);
    auto on = desktop.invoke("set_shortcut", Json{{"enabled", true}});
    EXPECT_EQ(on.result, Json(true));
    // Still one: the keys are already held, so switching on again must not ask the desktop a
    // second time.
    EXPECT_EQ(desktop.shortcuts->attempts.size(), 1u);

    EXPECT_EQ(desktop.invoke("set_shortcut", Json{{"enabled", false}}).result, Json(false));
    EXPECT_FALSE(stored_wish(desktop));
    EXPECT_EQ(desktop.tray->shortcut->checked, false);
    // Off when it is already off: still an answer of false and nothing stored as on.
    EXPECT_EQ(desktop.invoke("set_shortcut", Json{{"enabled", false}}).result, Json(false));
    EXPECT_EQ(desktop.invoke("app_info").result->at("shortcut"), Json(false));

    EXPECT_EQ(desktop.invoke("set_shortcut", Json{{"enabled", true}}).result, Json(true));
    // Switching off gave the keys up, so switching on has to ask again: one attempt at start plus
    // this one makes 2.
    EXPECT_EQ(desktop.shortcuts->attempts.size(), 2u);
    EXPECT_TRUE(stored_wish(desktop));
    EXPECT_EQ(desktop.tray->shortcut->checked, true);
    // A call without enabled is an error; it is not taken as on or off.
    EXPECT_EQ(desktop.invoke("set_shortcut", Json::object()).error.has_value(), true);
}

// Keys another client holds at start: the switch goes off with the reason, which app_info
// carries for the settings and the page's start-up notice, and neither the tray's item nor
// the close notice names keys that open nothing.
TEST(ShortcutSwitchTest, KeysRefusedAtStartTurnTheSwitchOffWithTheReason)
{
    FakeDesktop desktop(shortcut_desktop(/*refused=*/true));
    EXPECT_FALSE(stored_wish(desktop));
    EXPECT_FALSE(desktop.app().state<host::Shell>().prefs().shortcut);
    auto info = desktop.invoke("app_info").result;
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at("shortcut"), Json(false));
    EXPECT_EQ(info->at("shortcutLabel"), Json("Alt+Space"));
    // The message joins the keys, a fixed phrase and, after the colon, the reason the desktop
    // gave.
    EXPECT_EQ(info->at("shortcutProblem"), Json("Alt+Space занята другой программой: сочетание уже перехвачено"));
    EXPECT_EQ(desktop.tray->shortcut->checked, false);
    EXPECT_EQ(desktop.tray->quick->text, "Быстрый вопрос");

    auto main = desktop.windows->fake("main");
    ASSERT_TRUE(main);
    main->request_close();
    auto toasts = desktop.notifier->toasts();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].body, "Значок — в трее у часов. Выйти — через меню значка.");

    // Other keys the desktop grants: taken, stored, shown, and the reason is gone.
    desktop.shortcuts->refuse.reset();
    EXPECT_EQ(desktop.invoke("set_shortcut", Json{{"enabled", true}, {"keys", "Ctrl+Alt+K"}}).result, Json(true));
    EXPECT_TRUE(desktop.shortcuts->registered.contains("Ctrl+Alt+K"));
    EXPECT_TRUE(stored_wish(desktop));
    EXPECT_NE(read_file(desktop.home() / "settings.json").find(R"("shortcutKeys": "Ctrl+Alt+K")"), std::string::npos);
    info = desktop.invoke("app_info").result;
    EXPECT_EQ(info->at("shortcutLabel"), Json("Ctrl+Alt+K"));
    EXPECT_EQ(info->at("shortcutProblem"), Json(nullptr));
    // The tab sets the keys apart from the item's name; while the switch was off the text was the
    // bare name.
    EXPECT_EQ(desktop.tray->quick->text, "Быстрый вопрос\tCtrl+Alt+K");
    EXPECT_EQ(desktop.tray->shortcut->text, "Быстрый вопрос по Ctrl+Alt+K");
    EXPECT_EQ(desktop.tray->shortcut->checked, true);
    desktop.shortcuts->play("Ctrl+Alt+K", platform::ShortcutState::pressed);
    auto quick = desktop.windows->fake("quick");
    ASSERT_TRUE(quick);
    EXPECT_TRUE(quick->shown);
}

// Keys the desktop refuses leave the keys held before in place; stored keys are the ones a
// start registers.
TEST(ShortcutSwitchTest, ARefusedChoiceChangesNothingAndStoredKeysAreRegisteredAtStart)
{
    FakeDesktop desktop(shortcut_desktop());
    EXPECT_EQ(desktop.invoke("set_shortcut", Json{{"enabled", true}, {"keys", "Ctrl+Alt+K"}}).result, Json(true));
    EXPECT_FALSE(desktop.shortcuts->registered.contains("Alt+Space"));

    // Set after Ctrl+Alt+K was granted, so just the second choice is turned down.
    desktop.shortcuts->refuse = "занято";
    auto refused = desktop.invoke("set_shortcut", Json{{"enabled", true}, {"keys", "Super+Q"}});
    EXPECT_EQ(refused.error, "Super+Q занята другой программой: занято");
    EXPECT_TRUE(desktop.shortcuts->registered.contains("Ctrl+Alt+K"));
    auto info = desktop.invoke("app_info").result;
    EXPECT_EQ(info->at("shortcutLabel"), Json("Ctrl+Alt+K"));
    EXPECT_EQ(info->at("shortcut"), Json(true));

    // Acts out a restart with a second desktop whose settings file is written by hand before it
    // starts.
    FakeDesktop::Options options = shortcut_desktop();
    options.before_start = [](const std::filesystem::path& home) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the start goes on to read it.
        std::ofstream(home / "settings.json") << R"({"shortcut":true,"shortcutKeys":"Ctrl+Alt+K"})";
    };
    FakeDesktop restarted(options);
    // Exactly one attempt, with the stored keys: the default Alt+Space is not tried first.
    EXPECT_EQ(restarted.shortcuts->attempts, std::vector<std::string>{"Ctrl+Alt+K"});
    EXPECT_EQ(restarted.invoke("app_info").result->at("shortcutLabel"), Json("Ctrl+Alt+K"));
}

TEST(ShortcutSwitchTest, RefusedRegistrationNamesTheShortcutAndStoresOff)
{
    FakeDesktop desktop(shortcut_desktop(/*refused=*/true));
    auto answer = desktop.invoke("set_shortcut", Json{{"enabled", true}});
    EXPECT_EQ(answer.error, "Alt+Space занята другой программой: сочетание уже перехвачено");
    EXPECT_FALSE(stored_wish(desktop));
    EXPECT_FALSE(desktop.app().state<host::Shell>().prefs().shortcut);
    EXPECT_EQ(desktop.tray->shortcut->checked, false);
    EXPECT_EQ(desktop.invoke("app_info").result->at("shortcut"), Json(false));
}

TEST(ShortcutSwitchTest, SettingsCommandSwitchesThroughTheMainThread)
{
    FakeDesktop desktop(shortcut_desktop());
    auto off = desktop.invoke("settings_set", Json{{"patch", {{"shortcut", false}}}});
    ASSERT_FALSE(off.error) << *off.error;
    EXPECT_EQ(off.result->at("shortcut"), Json(false));
    // Changing the field through the general settings command has to release the keys too, not
    // just rewrite the file.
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
    // If a release toggled as well, letting go of the keys would hide the window that the press
    // had just opened.
    desktop.shortcuts->play("Alt+Space", platform::ShortcutState::released);
    EXPECT_TRUE(quick->shown);
    desktop.shortcuts->play("Alt+Space", platform::ShortcutState::pressed);
    EXPECT_FALSE(quick->shown);
    // The window is hidden at this point, so a press of unregistered keys that was wrongly
    // accepted would show it.
    app::on_global_shortcut(desktop.app(), "Ctrl+Space", platform::ShortcutState::pressed);
    EXPECT_FALSE(quick->shown);
}

}  // namespace
}  // namespace kavra::test
