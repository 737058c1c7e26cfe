// The tray icon as a tray host sees it over D-Bus: its title and icon, its menu (labels,
// separators, check marks), clicks reaching the program's handlers, the program's own mark
// changes, the secondary activation; and an icon built with no host or no session bus at all.
// Needs a display (run under xvfb-run).
//
// The indicator talks over the process's shared session-bus connection, which it keeps for
// good and which ends the process when its bus goes away; so each test runs again in a process
// of its own, with its own private bus made the session bus before GTK starts.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_shell.hpp"
#include "platform/fake_portal.hpp"
#include "platform/fake_status_notifier_watcher.hpp"
#include "platform/live/live_support.hpp"
#include "platform/tray.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* own_process_variable = "KAVRA_TRAY_OWN_PROCESS";

// Runs the current test again in a new process of this program and reports that run's
// outcome here. Returns true inside that process, where the test goes on with its checks.
bool in_own_process()
{
    if (std::getenv(own_process_variable))
        return true;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    TempDir folder;
    fs::path log = folder / "output.txt";

    std::vector<std::string> env_text;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view item(*entry);
        if (!item.starts_with("ASAN_OPTIONS=") && !item.starts_with("GTEST_OUTPUT="))
            env_text.emplace_back(item);
    }
    env_text.push_back(std::string(own_process_variable) + "=1");
    // The indicator lives until the process ends, with what it holds.
    env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> env;
    for (auto& item : env_text)
        env.push_back(item.data());
    env.push_back(nullptr);
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execve(self.c_str(), argv.data(), env.data());
        ::_exit(127);
    }
    ::close(fd);
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "the test's own process did not end:\n" << read_all(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_all(log);
    return false;
}

// Runs the main loop until `done` holds; the bound only ends a broken run.
template<typename F>
bool pump_until(F done)
{
    return eventually([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
    });
}

// The private bus made the session bus, and the display, in the order the program meets them.
// The test's bus goes before the process ends, so the shared connection must not end the
// process with it.
struct TrayProcess {
    TrayProcess()
    {
        ::setenv("XDG_CACHE_HOME", (cache.path() / "cache").c_str(), 1);
        if (bus.address().empty())
            return;
        if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(shared, FALSE);
            g_object_unref(shared);
        }
        display = static_cast<bool>(platform::init_display());
    }
    TempDir cache;
    PrivateSessionBus bus;
    bool display = false;
};

struct Recorded {
    std::vector<std::string> menu;
    std::vector<platform::TrayIconEvent> icon;
};

platform::TrayHandlers recording(Recorded& into)
{
    return platform::TrayHandlers{[&into](const std::string& id) { into.menu.push_back(id); },
                                  [&into](const platform::TrayIconEvent& event) { into.icon.push_back(event); }};
}

// Builds the tray with the watcher present and waits until the item registered.
struct HostedTray {
    explicit HostedTray(TrayProcess& process, bool shortcut, bool autostart, platform::TrayHandlers handlers)
        : watcher(process.bus.address())
    {
        if (!watcher.ready())
            return;
        auto built = platform::make_tray_builder()->build(shortcut, autostart, std::move(handlers));
        if (!built)
            return;
        menu = *built;
        if (!pump_until([&] { return !watcher.items().empty(); }))
            return;
        host = std::make_unique<TrayHostView>(process.bus.address(), watcher.items().front());
    }
    FakeStatusNotifierWatcher watcher;
    platform::TrayMenu menu;
    std::unique_ptr<TrayHostView> host;
};

TEST(TrayTest, HostSeesTitleIconAndMenu)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    if (!in_own_process())
        return;
    TrayProcess process;
    ASSERT_TRUE(process.display);
    Recorded recorded;
    HostedTray tray(process, true, false, recording(recorded));
    ASSERT_TRUE(tray.host) << "the item never registered with the watcher";
    auto& host = *tray.host;

    EXPECT_EQ(host.item_property("Title"), "Кавра");
    EXPECT_EQ(host.item_property("Id"), "main");
    EXPECT_EQ(host.item_property("Status"), "Active");
    // The icon is a file only this user reads, drawn by the program.
    fs::path icon = host.item_property("IconName");
    ASSERT_TRUE(icon.is_absolute()) << icon;
    EXPECT_EQ(read_all(icon).substr(0, 8), "\x89PNG\r\n\x1a\n");
    struct stat file{};
    ASSERT_EQ(::stat(icon.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0077, 0u);
    ASSERT_EQ(::stat(icon.parent_path().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0077, 0u);

    struct Expected {
        std::string type;
        std::string label;
        int toggle_state;  // -1: no check mark
    };
    const std::vector<Expected> expected{
        {"standard", "Открыть «Кавра»", -1},
        {"standard", "Быстрый вопрос\tAlt+Space", -1},
        {"standard", "Новый чат", -1},
        {"separator", "", -1},
        {"standard", "Быстрый вопрос по Alt+Space", 1},
        {"standard", "Запускать при входе в систему", 0},
        {"standard", "Проверить обновления…", -1},
        {"separator", "", -1},
        {"standard", "Выйти из «Кавры»", -1},
    };
    auto shown = host.visible_menu();
    ASSERT_EQ(shown.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].label.empty() ? "separator " + std::to_string(i) : expected[i].label);
        EXPECT_EQ(shown[i].type, expected[i].type);
        EXPECT_EQ(shown[i].label, expected[i].label);
        EXPECT_TRUE(shown[i].enabled);
        EXPECT_FALSE(shown[i].has_shortcut);
        EXPECT_EQ(shown[i].toggle_type, expected[i].toggle_state < 0 ? "" : "checkmark");
        EXPECT_EQ(shown[i].toggle_state, expected[i].toggle_state);
    }
    EXPECT_TRUE(recorded.menu.empty());
    EXPECT_TRUE(recorded.icon.empty());
}

TEST(TrayTest, ClicksAndActivationReachTheHandlers)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    if (!in_own_process())
        return;
    TrayProcess process;
    ASSERT_TRUE(process.display);
    Recorded recorded;
    platform::TrayMenu* menu = nullptr;
    std::vector<int> marks_seen;
    // Like the program's handler, the autostart click ends by setting the mark it keeps: here
    // the change is refused and the mark goes back.
    auto handlers = recording(recorded);
    handlers.menu = [&](const std::string& id) {
        recorded.menu.push_back(id);
        if (id == "autostart" && menu)
            menu->autostart->set_checked(false);
    };
    HostedTray tray(process, true, false, handlers);
    ASSERT_TRUE(tray.host) << "the item never registered with the watcher";
    menu = &tray.menu;
    auto& host = *tray.host;
    auto state_of = [&](const std::string& label) {
        for (const auto& entry : host.visible_menu()) {
            if (entry.label == label)
                return entry.toggle_state;
        }
        return -2;
    };
    const std::string shortcut_label = "Быстрый вопрос по Alt+Space";
    const std::string autostart_label = "Запускать при входе в систему";

    // Each plain item names itself.
    struct Click {
        std::string label;
        std::string id;
    };
    for (const auto& row : std::vector<Click>{{"Открыть «Кавра»", "show"},
                                              {"Быстрый вопрос\tAlt+Space", "quick"},
                                              {"Новый чат", "new-chat"},
                                              {"Проверить обновления…", "update"},
                                              {"Выйти из «Кавры»", "quit"}}) {
        SCOPED_TRACE(row.id);
        recorded.menu.clear();
        ASSERT_TRUE(host.click(host.id_of(row.label)));
        EXPECT_TRUE(pump_until([&] { return !recorded.menu.empty(); }));
        EXPECT_EQ(recorded.menu, std::vector<std::string>{row.id});
    }

    // A check item: the mark has flipped by the time the handler runs, once per click.
    recorded.menu.clear();
    ASSERT_TRUE(host.click(host.id_of(shortcut_label)));
    ASSERT_TRUE(pump_until([&] { return !recorded.menu.empty(); }));
    EXPECT_EQ(recorded.menu, std::vector<std::string>{"shortcut"});
    EXPECT_TRUE(pump_until([&] { return state_of(shortcut_label) == 0; }));

    // A handler that sets the mark back: one event, and the host sees the mark it kept.
    recorded.menu.clear();
    ASSERT_TRUE(host.click(host.id_of(autostart_label)));
    ASSERT_TRUE(pump_until([&] { return !recorded.menu.empty(); }));
    EXPECT_EQ(recorded.menu, std::vector<std::string>{"autostart"});
    EXPECT_TRUE(pump_until([&] { return state_of(autostart_label) == 0; }));

    // The program's own changes show without a click event.
    recorded.menu.clear();
    tray.menu.shortcut->set_checked(true);
    tray.menu.autostart->set_checked(true);
    tray.menu.autostart->set_checked(true);
    tray.menu.update->set_text("Установить обновление");
    EXPECT_TRUE(pump_until([&] {
        return state_of(shortcut_label) == 1 && state_of(autostart_label) == 1 &&
               host.id_of("Установить обновление") >= 0;
    }));
    tray.menu.shortcut->set_checked(false);
    EXPECT_TRUE(pump_until([&] { return state_of(shortcut_label) == 0; }));
    EXPECT_TRUE(recorded.menu.empty()) << recorded.menu.front();

    // The secondary activation is the icon's left release, and no menu click.
    ASSERT_TRUE(host.secondary_activate());
    ASSERT_TRUE(pump_until([&] { return !recorded.icon.empty(); }));
    ASSERT_EQ(recorded.icon.size(), 1u);
    EXPECT_EQ(recorded.icon[0].action, platform::TrayIconAction::release);
    EXPECT_EQ(recorded.icon[0].button, platform::TrayButton::left);
    EXPECT_TRUE(recorded.menu.empty());
}

TEST(TrayTest, BuildsWithoutHostAndRegistersWhenOneAppears)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    if (!in_own_process())
        return;
    TrayProcess process;
    ASSERT_TRUE(process.display);
    Recorded recorded;
    auto built = platform::make_tray_builder()->build(false, true, recording(recorded));
    ASSERT_TRUE(built) << built.error().message;
    // With nobody to register with, the item is on the bus all the same (at the library's
    // object path for the indicator id).
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(shared);
    TrayHostView early(process.bus.address(),
                       {g_dbus_connection_get_unique_name(shared), "/org/ayatana/NotificationItem/main"});
    g_object_unref(shared);
    EXPECT_TRUE(pump_until([&] { return early.item_property("Title") == "Кавра"; }));
    built->shortcut->set_checked(true);

    FakeStatusNotifierWatcher watcher(process.bus.address());
    ASSERT_TRUE(watcher.ready());
    ASSERT_TRUE(pump_until([&] { return !watcher.items().empty(); }))
        << "the item never registered with the new host";
    TrayHostView host(process.bus.address(), watcher.items().front());
    EXPECT_EQ(host.item_property("Title"), "Кавра");
    auto shown = host.visible_menu();
    ASSERT_EQ(shown.size(), 9u);
    EXPECT_EQ(shown[4].toggle_state, 1);
    EXPECT_EQ(shown[5].toggle_state, 1);
    EXPECT_TRUE(recorded.menu.empty());
}

TEST(TrayTest, BuildsWithoutSessionBus)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    if (!in_own_process())
        return;
    TempDir folder;
    // A bus address where nothing listens: the connection fails at once.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
    ASSERT_TRUE(platform::init_display());
    Recorded recorded;
    auto built = platform::make_tray_builder()->build(true, true, recording(recorded));
    ASSERT_TRUE(built) << built.error().message;
    ASSERT_TRUE(built->shortcut && built->autostart && built->update);
    built->shortcut->set_checked(false);
    built->update->set_text("Установить обновление");
    EXPECT_TRUE(recorded.menu.empty());
}

}  // namespace
}  // namespace kavra::test
