/*
 * Chooses menu and tray items against a fake desktop and checks the effect on windows, stored
 * settings, the global shortcut, autostart, the updater and the opener. Items go in either
 * straight through app::on_menu_event or through the fake tray, and the results are read from the
 * fakes. Settings changes are often checked twice, in the live state and through a new Settings
 * object that reads settings.json. Each scenario gets its own desktop, since shown windows, focus
 * and events pile up on it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/menu.hpp"
#include "host/shell_state.hpp"
#include "core/settings.hpp"
#include "support/fake_desktop.hpp"
#include "support/scoped_env.hpp"

namespace kavra::test {
namespace {

TEST(MenuTest, CommandIdsSendTheirUiCommandAndShowTheWindowOnlyWhereAsked)
{
    struct Row {
        const char* id;
        std::optional<std::string> command;  // none: nothing happens
        bool shows;
    };
    // The command sent is not always the id: sidebar becomes toggle-sidebar. Ids are matched
    // exactly, so Search with a capital does nothing, just like an unknown or empty one.
    const Row rows[] = {
        {"new-chat", "new-chat", true},       {"search", "search", true},
        {"attach", "attach", true},           {"settings", "settings", true},
        {"screenshot", "screenshot", true},   {"sidebar", "toggle-sidebar", false},
        {"terminal", "toggle-terminal", false}, {"changes", "toggle-changes", false},
        {"back", "back", false},              {"find", "find", false},
        {"forward", "forward", false},        {"Search", std::nullopt, false},
        {"", std::nullopt, false},            {"x", std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        FakeDesktop desktop(FakeDesktop::without_reveal());
        auto main = desktop.windows->fake("main");
        app::on_menu_event(desktop.app(), row.id);
        std::vector<Json> expected;
        // The path is present and null for menu commands, so a payload without the key would not
        // match.
        if (row.command)
            expected.push_back(Json{{"name", *row.command}, {"path", nullptr}});
        EXPECT_EQ(desktop.payloads("ui:command"), expected);
        EXPECT_EQ(main->shown, row.shows);
        EXPECT_EQ(main->focus_count, row.shows ? 1 : 0);
    }
}

TEST(MenuTest, ShowQuickAndTheTrayIconClick)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    auto main = desktop.windows->fake("main");
    // A right release, a left press and a double click must each leave the window hidden; only the
    // left release that follows shows it, so one click acts once.
    desktop.tray->handlers.icon({platform::TrayIconAction::release, platform::TrayButton::right});
    desktop.tray->handlers.icon({platform::TrayIconAction::press, platform::TrayButton::left});
    desktop.tray->handlers.icon({platform::TrayIconAction::double_click, platform::TrayButton::left});
    EXPECT_FALSE(main->shown);
    desktop.tray->handlers.icon({platform::TrayIconAction::release, platform::TrayButton::left});
    EXPECT_TRUE(main->shown);

    desktop.tray->click("quick");
    auto quick = desktop.windows->fake("quick");
    ASSERT_TRUE(quick);
    EXPECT_TRUE(quick->shown);
    // Hidden again first, because the icon click has already shown the window and the show item
    // would otherwise prove nothing.
    main->hide();
    desktop.tray->click("show");
    EXPECT_TRUE(main->shown);
}

TEST(MenuTest, ReloadRunsInTheFocusedWindowElseTheMain)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    auto main = desktop.windows->fake("main");
    app::on_menu_event(desktop.app(), "reload");
    // No other window exists yet, so the reload falls to the main one.
    EXPECT_EQ(main->scripts, std::vector<std::string>{"location.reload()"});

    desktop.tray->click("quick");
    auto quick = desktop.windows->fake("quick");
    // The next reload goes by focus, so the quick window must really hold it for the check to mean
    // anything.
    ASSERT_TRUE(quick && quick->focused());
    app::on_menu_event(desktop.app(), "reload");
    EXPECT_EQ(quick->scripts, std::vector<std::string>{"location.reload()"});
    // Still the single script from the first reload: the second one ran in the quick window only.
    EXPECT_EQ(main->scripts.size(), 1u);
}

TEST(MenuTest, ZoomStepsStayInRangeAndAreStoredAppliedAndAnnounced)
{
    struct Row {
        const char* id;
        double from;
        double to;
    };
    // One step is 0.1, and the range ends at 0.7 and 1.6, where a further step leaves the value as
    // it is. Reset goes to 1.0 from wherever the zoom stands.
    const Row rows[] = {{"zoom-in", 1.6, 1.6}, {"zoom-in", 1.0, 1.1}, {"zoom-out", 1.0, 0.9},
                        {"zoom-out", 0.7, 0.7}, {"zoom-reset", 1.3, 1.0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.id) + " from " + std::to_string(row.from));
        FakeDesktop desktop(FakeDesktop::without_reveal());
        auto& settings = desktop.app().state<Settings>();
        ASSERT_TRUE(settings.update(Json{{"zoom", row.from}}));
        app::on_menu_event(desktop.app(), row.id);
        EXPECT_DOUBLE_EQ(settings.get().zoom, row.to);
        // A second Settings object reads the file anew, which shows the value was stored and not
        // just held in memory.
        EXPECT_DOUBLE_EQ(Settings(desktop.home() / "settings.json").get().zoom, row.to);
        // When no zoom was applied this compares against 0 and fails, instead of throwing on an
        // empty optional. At the ends of the range the unchanged value must be applied too.
        EXPECT_DOUBLE_EQ(desktop.windows->fake("main")->zoom.value_or(0), row.to);
        auto events = desktop.events();
        ASSERT_FALSE(events.empty());
        // Only the last event is looked at, since storing the starting zoom above may have left
        // events of its own.
        EXPECT_EQ(events.back().first, "settings:changed");
        EXPECT_EQ(events.back().second, (Json{{"zoom", row.to}}));
    }
}

TEST(MenuTest, ZoomThatCannotBeStoredChangesNothing)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    auto settings_file = desktop.home() / "settings.json";
    std::filesystem::remove(settings_file);
    // A directory under the file's name makes the write fail. The file has to be removed first, as
    // a directory cannot be created over it.
    std::filesystem::create_directory(settings_file);
    app::on_menu_event(desktop.app(), "zoom-in");
    // Storing comes before applying: when it fails, the window is given no zoom at all and no
    // change is announced.
    EXPECT_FALSE(desktop.windows->fake("main")->zoom);
    for (const auto& [name, payload] : desktop.events())
        EXPECT_NE(name, "settings:changed");
}

TEST(MenuTest, TrayShortcutItemSwitchesTheShortcutOffAndOnAgain)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    auto& prefs_holder = desktop.app().state<host::Shell>();
    ASSERT_TRUE(desktop.shortcuts->registered.contains("Alt+Space"));
    ASSERT_EQ(desktop.tray->shortcut->checked, true);

    desktop.tray->click("shortcut");
    EXPECT_FALSE(desktop.shortcuts->registered.contains("Alt+Space"));
    EXPECT_EQ(desktop.tray->shortcut->checked, false);
    EXPECT_FALSE(prefs_holder.prefs().shortcut);
    EXPECT_FALSE(Settings(desktop.home() / "settings.json").get().shortcut);

    desktop.tray->click("shortcut");
    EXPECT_TRUE(desktop.shortcuts->registered.contains("Alt+Space"));
    EXPECT_EQ(desktop.tray->shortcut->checked, true);
    EXPECT_TRUE(prefs_holder.prefs().shortcut);
    EXPECT_TRUE(Settings(desktop.home() / "settings.json").get().shortcut);
    // One attempt at start and one for the second click; switching off does not count as an
    // attempt.
    EXPECT_EQ(desktop.shortcuts->attempts.size(), 2u);
}

TEST(MenuTest, ShortcutRefusedAtStartTurnsOffThenTriesAgain)
{
    FakeDesktop::Options options = FakeDesktop::without_reveal();
    // Set before setup, so that the registration made at start is already refused.
    options.before_setup = [](FakeDesktop& desktop) { desktop.shortcuts->refuse = "сочетание уже перехвачено"; };
    FakeDesktop desktop(options);
    ASSERT_EQ(desktop.tray->shortcut->checked, false);
    // The refusal at start already turned the wish off.
    EXPECT_FALSE(desktop.app().state<host::Shell>().prefs().shortcut);

    // A click asks again; still refused, the wish and the mark stay off.
    desktop.tray->click("shortcut");
    // Refused attempts count as well: one at start and one for this click.
    EXPECT_EQ(desktop.shortcuts->attempts.size(), 2u);
    EXPECT_FALSE(desktop.app().state<host::Shell>().prefs().shortcut);
    EXPECT_EQ(desktop.tray->shortcut->checked, false);

    // With the refusal lifted, the next click registers, and only then do the wish and the mark
    // come on.
    desktop.shortcuts->refuse.reset();
    desktop.tray->click("shortcut");
    EXPECT_EQ(desktop.shortcuts->attempts.size(), 3u);
    EXPECT_TRUE(desktop.app().state<host::Shell>().prefs().shortcut);
    EXPECT_EQ(desktop.tray->shortcut->checked, true);
}

TEST(MenuTest, AutostartItemTurnsOnWhenTheStateCannotBeTold)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    // An empty state means that autostart cannot be told on or off. The click treats it as off and
    // switches it on, and the second click then switches it off as usual.
    desktop.autostart->state = std::nullopt;
    desktop.tray->click("autostart");
    EXPECT_EQ(desktop.autostart->switches, std::vector<bool>{true});
    EXPECT_EQ(desktop.tray->autostart->checked, true);
    desktop.tray->click("autostart");
    EXPECT_EQ(desktop.autostart->switches, (std::vector<bool>{true, false}));
    EXPECT_EQ(desktop.tray->autostart->checked, false);
}

TEST(MenuTest, UpdateSiteSupportAndQuit)
{
    // A build that updates itself (with a key) …
    ScopedEnv key("KAVRA_UPDATER_PUBKEY", std::string("a key"));
    // Built after the variable is set, so that the key is already there when the app starts.
    FakeDesktop desktop(FakeDesktop::without_reveal());
    // … and the user's own check: the test site has no release description, so it fails aloud.
    testing::internal::CaptureStderr();
    desktop.tray->click("update");
    ASSERT_TRUE(desktop.pump_until([&] { return !desktop.notifier->toasts().empty(); }));
    // The capture ends once the toast is seen, so the line on stderr has to be written by then.
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said.starts_with("проверка обновлений: ")) << said;
    EXPECT_EQ(desktop.notifier->toasts()[0].title, "Не удалось проверить обновления");

    // Each address goes to the opener off the window's thread, so the check waits for both.
    app::on_menu_event(desktop.app(), "site");
    // Waiting for the first address before asking for the second fixes their order, which the
    // comparison below depends on.
    ASSERT_TRUE(desktop.pump_until([&] { return desktop.opener->uris().size() == 1; }));
    app::on_menu_event(desktop.app(), "support");
    ASSERT_TRUE(desktop.pump_until([&] { return desktop.opener->uris().size() == 2; }));
    EXPECT_EQ(desktop.opener->uris(), (std::vector<std::string>{"https://kavra.test/", "https://kavra.test/support"}));

    EXPECT_EQ(desktop.quits, 0);
    // The fake counts the request instead of ending the process, so the test can go on and see
    // exactly one.
    desktop.tray->click("quit");
    EXPECT_EQ(desktop.quits, 1);
}

}  // namespace
}  // namespace kavra::test
