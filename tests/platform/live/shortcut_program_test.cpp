// The real program's global shortcut on a display: Alt+Space typed with xdotool shows and hides
// the quick window, and when another X client (openbox on its default keys) holds Alt+Space the
// program says so in its log and through the shortcut switch. Run under xvfb-run; without a
// display every test here is skipped.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/linux/x11_shortcuts.hpp"
#include "platform/live/live_support.hpp"
#include "platform/live/x11_keys.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

constexpr const char* quick_title = "Быстрый вопрос — Кавра";

bool quick_window_shown(pid_t pid)
{
    for (const auto& id : visible_windows(pid)) {
        std::string name = command_output("xdotool getwindowname " + id + " 2>/dev/null");
        if (name == std::string(quick_title) + "\n")
            return true;
    }
    return false;
}

class ShortcutProgramTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!has_display())
            GTEST_SKIP() << "no display: run under xvfb-run -a -s \"-screen 0 1600x1000x24\"";
    }

    bool log_has(const std::string& text) const { return read_all(log_).find(text) != std::string::npos; }

    // Waits for the page's answer to call `id`.
    bool answered(const std::string& id)
    {
        return eventually([&] { return log_has("call " + id + " "); });
    }

    void start_openbox()
    {
        if (!std::filesystem::exists("/usr/bin/openbox"))
            GTEST_SKIP() << "openbox is not installed";
        ASSERT_TRUE(platform::init_display());
        // Its own home, so it reads its default configuration, which binds Alt+Space to its
        // window menu.
        openbox_ = std::make_unique<Program>("/usr/bin/openbox", openbox_home_.path(), openbox_home_.path() / "openbox.log",
                                             std::vector<std::string>{"--sm-disable"});
        ASSERT_TRUE(eventually([] {
            return command_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos;
        })) << read_all(openbox_home_.path() / "openbox.log");
        // A probe client of our own learns when openbox holds the keys (its grab comes just
        // after it announces itself); a probe that got them gives them straight back.
        auto probe = platform::make_shortcut_registrar_on_display(std::getenv("DISPLAY"));
        ASSERT_TRUE(eventually([&] {
            auto registered = probe->register_shortcut("Alt+Space", [](platform::ShortcutState) {});
            if (registered)
                (void)probe->unregister_shortcut("Alt+Space");
            return !registered && registered.error().message == x11_taken_text;
        }));
    }

    // The first log line that starts with `prefix`; empty when none does.
    std::string log_line(const std::string& prefix) const
    {
        std::istringstream lines(read_all(log_));
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with(prefix))
                return line;
        }
        return {};
    }

    // The "shortcut" key of settings.json; absent when the file or the key is.
    std::optional<bool> stored_shortcut() const
    {
        auto parsed = parse_json(read_all(home_.path() / ".kavra" / "settings.json"));
        if (!parsed || !parsed->is_object() || !parsed->contains("shortcut") || !(*parsed)["shortcut"].is_boolean())
            return std::nullopt;
        return (*parsed)["shortcut"].get<bool>();
    }

    TempDir home_;
    std::filesystem::path log_ = home_.path() / "program.log";
    TempDir openbox_home_;
    std::unique_ptr<Program> openbox_;  // stopped after the program, which is a local of the test
};

// Each press turns the quick window over, whether NumLock is lit or not, and a held key that
// repeats counts once.
TEST_F(ShortcutProgramTest, AltSpaceTogglesTheQuickWindowWithoutAWindowManager)
{
    Program program(KAVRA_FIXTURE_PROGRAM, home_.path(), log_);
    ASSERT_TRUE(eventually([&] { return log_has("app_info "); })) << read_all(log_);
    EXPECT_FALSE(log_has("горячая клавиша")) << read_all(log_);
    ASSERT_FALSE(quick_window_shown(program.pid()));

    for (bool num_lock : {false, true}) {
        SCOPED_TRACE(num_lock ? "NumLock on" : "NumLock off");
        LockKey lock("Num_Lock", "Num Lock", num_lock);
        ASSERT_EQ(lock.on(), num_lock);
        xdotool("key alt+space");
        EXPECT_TRUE(eventually([&] { return quick_window_shown(program.pid()); })) << read_all(log_);
        xdotool("key alt+space");
        EXPECT_TRUE(eventually([&] { return !quick_window_shown(program.pid()); })) << read_all(log_);
    }

    QuickAutoRepeat repeat;
    xdotool("keydown alt+space");
    // The one deliberate pause: the key held past the repeat delay, so the server repeats it.
    std::this_thread::sleep_for(repeat.delay() + std::chrono::milliseconds(300));
    xdotool("keyup alt+space");
    EXPECT_TRUE(eventually([&] { return quick_window_shown(program.pid()); })) << read_all(log_);
    // The next press hides it: the hold was one press, and the window is the one it showed.
    xdotool("key alt+space");
    EXPECT_TRUE(eventually([&] { return !quick_window_shown(program.pid()); })) << read_all(log_);

}

// Switching on what is already on succeeds, twice, and the keys still work.
TEST_F(ShortcutProgramTest, SwitchingTheShortcutOnTwiceSucceedsBothTimes)
{
    Program program(KAVRA_FIXTURE_PROGRAM, home_.path(), log_);
    ASSERT_TRUE(eventually([&] { return log_has("app_info "); })) << read_all(log_);
    hand_in_calls(home_.path(), Json::parse(R"([{"id":"a","command":"set_shortcut","args":{"enabled":true}}])"));
    ASSERT_TRUE(answered("a")) << read_all(log_);
    hand_in_calls(home_.path(), Json::parse(R"([{"id":"a","command":"set_shortcut","args":{"enabled":true}},)"
                  R"({"id":"b","command":"set_shortcut","args":{"enabled":true}}])"));
    ASSERT_TRUE(answered("b"));
    EXPECT_TRUE(log_has("call a ok")) << read_all(log_);
    EXPECT_TRUE(log_has("call b ok")) << read_all(log_);
    EXPECT_NE(stored_shortcut(), std::optional<bool>(false)) << read_all(home_.path() / ".kavra" / "settings.json");
    xdotool("key alt+space");
    EXPECT_TRUE(eventually([&] { return quick_window_shown(program.pid()); })) << read_all(log_);
}

// openbox on its default configuration holds Alt+Space before the program starts: start-up says
// so in the log and turns the switch off.
TEST_F(ShortcutProgramTest, AShortcutAnotherClientHoldsIsReportedAtStartUp)
{
    start_openbox();
    if (IsSkipped() || HasFatalFailure())
        return;
    Program program(KAVRA_FIXTURE_PROGRAM, home_.path(), log_);
    ASSERT_TRUE(eventually([&] { return log_has("app_info "); })) << read_all(log_);
    EXPECT_TRUE(log_has(std::string("горячая клавиша Alt+Space: ") + x11_taken_text)) << read_all(log_);
    EXPECT_EQ(stored_shortcut(), std::optional<bool>(false)) << read_all(home_.path() / ".kavra" / "settings.json");
}

// Another X client grabs Alt+Space first: the program's switch is off with the reason in
// app_info, and other keys the user picks are grabbed and open the quick window.
TEST_F(ShortcutProgramTest, KeysAnotherClientGrabbedTurnTheSwitchOffAndOtherKeysWork)
{
    ASSERT_TRUE(platform::init_display());
    auto holder = platform::make_shortcut_registrar_on_display(std::getenv("DISPLAY"));
    ASSERT_TRUE(holder->register_shortcut("Alt+Space", [](platform::ShortcutState) {}));

    Program program(KAVRA_FIXTURE_PROGRAM, home_.path(), log_);
    ASSERT_TRUE(eventually([&] { return log_has("app_info "); })) << read_all(log_);
    hand_in_calls(home_.path(), Json::parse(R"([{"id":"a","command":"app_info"}])"));
    ASSERT_TRUE(answered("a")) << read_all(log_);
    auto info = parse_json(log_line("call a ok ").substr(std::string("call a ok ").size()));
    ASSERT_TRUE(info && info->is_object()) << read_all(log_);
    EXPECT_EQ((*info)["shortcut"], Json(false));
    EXPECT_EQ((*info)["shortcutProblem"], Json(std::string("Alt+Space занята другой программой: ") + x11_taken_text));
    EXPECT_EQ(stored_shortcut(), std::optional<bool>(false)) << read_all(home_.path() / ".kavra" / "settings.json");

    hand_in_calls(home_.path(), Json::parse(R"([{"id":"a","command":"app_info"},)"
                  R"({"id":"b","command":"set_shortcut","args":{"enabled":true,"keys":"Ctrl+Alt+K"}}])"));
    ASSERT_TRUE(answered("b")) << read_all(log_);
    EXPECT_TRUE(log_has("call b ok true")) << read_all(log_);
    EXPECT_EQ(stored_shortcut(), std::optional<bool>(true));
    xdotool("key ctrl+alt+k");
    EXPECT_TRUE(eventually([&] { return quick_window_shown(program.pid()); })) << read_all(log_);
}

// Switching the shortcut on while openbox holds it says who holds it and stores it off.
TEST_F(ShortcutProgramTest, SwitchingOnAShortcutAnotherClientHoldsFailsAndStoresItOff)
{
    start_openbox();
    if (IsSkipped() || HasFatalFailure())
        return;
    Program program(KAVRA_FIXTURE_PROGRAM, home_.path(), log_);
    ASSERT_TRUE(eventually([&] { return log_has("app_info "); })) << read_all(log_);

    hand_in_calls(home_.path(), Json::parse(R"([{"id":"a","command":"set_shortcut","args":{"enabled":true}}])"));
    ASSERT_TRUE(answered("a")) << read_all(log_);
    EXPECT_EQ(log_line("call a "), std::string("call a error Alt+Space занята другой программой: ") + x11_taken_text)
        << read_all(log_);
    EXPECT_EQ(stored_shortcut(), std::optional<bool>(false)) << read_all(home_.path() / ".kavra" / "settings.json");

    hand_in_calls(home_.path(), Json::parse(R"([{"id":"a","command":"set_shortcut","args":{"enabled":true}},)"
                  R"({"id":"b","command":"app_info"}])"));
    ASSERT_TRUE(answered("b"));
    std::string info = log_line("call b ok ");
    EXPECT_NE(info.find(R"("shortcut":false)"), std::string::npos) << read_all(log_);
}

}  // namespace
}  // namespace kavra::test
