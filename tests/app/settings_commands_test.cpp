/*
 * Runs the settings_get and settings_set commands through an app harness and compares the answer,
 * the error text and the bytes of settings.json in the harness home. The effects that leave the
 * settings, namely zoom, keeping the computer awake and the global shortcut, end in three fakes
 * that the fixture puts into ShellServices before a test body starts. Patches go through set(),
 * and stored() reads the file back, so a test can tell what was answered from what was saved. The
 * fakes only gather calls, which lets a test also prove that nothing was called.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/shell_services.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/store.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::app {

using host::App;
using host::KeepAwake;
using host::MainWindowZoom;
using host::ShellServices;
using host::ShortcutSwitch;
namespace {

namespace fs = std::filesystem;
using test::AppHarness;
using test::Outcome;
using test::read_file;
using test::write_file;

// Both methods take the mutex, so a zoom applied on another thread cannot race with the test's
// reading.
class FakeZoom final : public MainWindowZoom {
public:
    void apply_zoom(double zoom) override
    {
        std::lock_guard held(mutex);
        applied.push_back(zoom);
    }
    // Hands out a copy made under the lock, so the caller can poll and compare it with no lock
    // held.
    std::vector<double> seen()
    {
        std::lock_guard held(mutex);
        return applied;
    }
    std::mutex mutex;
    std::vector<double> applied;
};

// lock() gives out the fake's own mutex, and the other two methods take that lock as proof that
// the caller holds it. The count of runs and the change of state therefore belong in one locked
// stretch. Tests set `runs` and read `calls` without the lock, between commands.
class FakeKeepAwake final : public KeepAwake {
public:
    std::unique_lock<std::mutex> lock() override { return std::unique_lock(mutex_); }
    unsigned active_runs(const std::unique_lock<std::mutex>&) const override { return runs; }
    void set_awake(bool awake, const std::unique_lock<std::mutex>& held) override
    {
        // The reference alone proves little, since a unique_lock may be empty or already released;
        // this catches a caller that unlocked too early.
        EXPECT_TRUE(held.owns_lock());
        calls.push_back(awake);
    }
    unsigned runs = 0;
    std::vector<bool> calls;

private:
    std::mutex mutex_;
};

// Records the switch and stores the flag as the real switch does, or fails.
class FakeShortcutSwitch final : public ShortcutSwitch {
public:
    asio::awaitable<Result<bool>> set_shortcut_enabled(App& app, bool enabled) override
    {
        // Recorded before the failure check, so a refused attempt counts as a call too.
        calls.push_back(enabled);
        // Leaves before anything is saved, so after a failure the file keeps the former flag.
        if (failure)
            co_return Error(*failure);
        auto& settings = app.state<Settings>();
        // The lambda captures this coroutine's locals by reference, which holds because the
        // co_await keeps the frame alive until the save has ended. The current tray_hint_shown is
        // passed back in, so that only the shortcut flag changes.
        co_await run_blocking(app.runtime(),
                              [&] { settings.save_shell_prefs(enabled, settings.get().tray_hint_shown); });
        co_return enabled;
    }
    std::optional<std::string> failure;
    std::vector<bool> calls;
};

// Compared as text, so key order and number form count: the keys are sorted, the font size is the
// integer 13 and zoom is the float 1.0. A new setting or a changed default has to be entered here
// in its sorted place.
const char* const defaults_text =
    R"({"autoArchiveDays":0,"codeFontSize":13,"codeLineNumbers":true,"codeWrap":false,"computerUse":false,)"
    R"("contextMode":"model","favorites":[],"groupCommands":true,"groupExplore":true,"groups":[],)"
    R"("interaction":"queue","keepAwake":false,"keybindings":{},"memory":true,"model":"",)"
    R"("notificationSound":true,"notifications":true,"shortcut":true,"showReasoning":true,"sidebar":true,)"
    R"("sidebarView":"projects","subagentModel":"","theme":"system",)"
    R"("toggles":{"mode":"default","thinking":true,"webSearch":false},"trayHintShown":false,"zoom":1.0})";

class SettingsCommandsTest : public testing::Test {
protected:
    SettingsCommandsTest()
    {
        // The constructor body runs after the member initializers below, so the three fakes
        // already exist when they are registered here.
        auto& services = harness_.app().state<ShellServices>();
        services.set_main_window_zoom(zoom_);
        services.set_keep_awake(power_);
        services.set_shortcut_switch(switch_);
    }

    fs::path file() const { return harness_.home() / "settings.json"; }
    Outcome set(Json patch) { return harness_.invoke("settings_set", Json{{"patch", std::move(patch)}}); }
    // Text that does not parse turns into a null Json, so the comparison in the test fails instead
    // of an empty result being dereferenced.
    Json stored() const
    {
        auto parsed = parse_json(read_file(file()));
        return parsed ? *parsed : Json();
    }

    AppHarness harness_;
    std::shared_ptr<FakeZoom> zoom_ = std::make_shared<FakeZoom>();
    std::shared_ptr<FakeKeepAwake> power_ = std::make_shared<FakeKeepAwake>();
    std::shared_ptr<FakeShortcutSwitch> switch_ = std::make_shared<FakeShortcutSwitch>();
};

TEST_F(SettingsCommandsTest, GetAnswersTheDefaultsAndAnEmptyPatchWritesThemPretty)
{
    auto got = harness_.invoke("settings_get");
    ASSERT_TRUE(got.ok()) << got.error.value_or("");
    EXPECT_EQ(dump_compact(*got.result), defaults_text);
    // Reading the settings must not create the file; only the empty patch below does.
    EXPECT_FALSE(fs::exists(file()));

    auto set_empty = set(Json::object());
    ASSERT_TRUE(set_empty.ok()) << set_empty.error.value_or("");
    EXPECT_EQ(dump_compact(*set_empty.result), defaults_text);
    // The file holds every default, not just changed members, in the pretty form with one newline
    // at the end.
    EXPECT_EQ(read_file(file()), dump_pretty(*parse_json(defaults_text)) + "\n");
    EXPECT_TRUE(harness_.events().empty());
}

TEST_F(SettingsCommandsTest, AnUnreadableFileGivesDefaultsAndRefusesChanges)
{
    // A directory in the file's place makes the read fail with something other than "not found",
    // which would just mean defaults. The inner folder lets the last check notice if the directory
    // was removed or replaced.
    fs::create_directories(file() / "inside");
    testing::internal::CaptureStderr();
    auto got = harness_.invoke("settings_get");
    auto set_theme = set(Json{{"theme", "dark"}});
    std::string err = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(got.ok());
    EXPECT_EQ(dump_compact(*got.result), defaults_text);
    // Exact equality over both commands: the problem is printed once, and the refused change
    // reports it only in its answer.
    EXPECT_EQ(err, "настройки: не удалось прочитать settings.json: Is a directory\n");
    EXPECT_EQ(set_theme.error.value_or(""), "не удалось прочитать settings.json: Is a directory");
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

TEST_F(SettingsCommandsTest, PatchesAreCheckedAndARefusalLeavesTheFileAlone)
{
    // The values differ from the defaults (mode "plan", webSearch true), so a patch that reset its
    // neighbours instead of merging would show. The unknown member must outlive each rewrite.
    const Json base = {
        {"model", "m"},
        {"toggles", {{"mode", "plan"}, {"thinking", true}, {"webSearch", true}}},
        {"keybindings", {{"find", "Ctrl+Shift+F"}, {"search", "Ctrl+K"}}},
        {"unknownMember", {{"kept", true}}},
    };
    // The ids all differ, so dropping repeats cannot bring the count down before the limit is
    // checked. The same goes for the favorites below.
    Json many_groups = Json::array();
    for (int i = 0; i < 101; ++i)
        many_groups.push_back({{"id", "g" + std::to_string(i)}, {"name", "n"}, {"color", "red"}});
    Json many_favorites = Json::array();
    for (int i = 0; i < 201; ++i)
        many_favorites.push_back("m" + std::to_string(i));
    // Each letter takes two bytes in UTF-8, so 300 letters are 600 bytes. That this row passes and
    // 301 letters fail shows that the limit counts characters.
    std::string cyrillic_300;
    for (int i = 0; i < 300; ++i)
        cyrillic_300 += "я";

    struct Row {
        const char* name;
        Json patch;
        const char* key;  // the member of the answer (and of the file) to compare
        Json expected;    // null when `error` is expected
        const char* error;
    };
    // Numbers out of range are pulled to the nearest bound: zoom 3 becomes 1.6, font size -4
    // becomes 11 and 99 becomes 20. A font size of 12.5 gives 13, where rounding half to even
    // would give 12. Archive days are a fixed choice instead, so 5 is refused, and so is 7.0
    // because it is a float. In keybindings a null removes one entry and leaves the others, while
    // a null model turns into the empty string.
    const Row rows[] = {
        {"zoom above the range", {{"zoom", 3}}, "zoom", 1.6, nullptr},
        {"zoom below the range", {{"zoom", 0.333}}, "zoom", 0.7, nullptr},
        {"zoom rounded to hundredths", {{"zoom", 1.234}}, "zoom", 1.23, nullptr},
        {"zoom as text", {{"zoom", "1.1"}}, nullptr, nullptr, "настройка «zoom»: ожидалось число"},
        {"font size rounded half away from zero", {{"codeFontSize", 12.5}}, "codeFontSize", 13, nullptr},
        {"negative font size", {{"codeFontSize", -4}}, "codeFontSize", 11, nullptr},
        {"huge font size", {{"codeFontSize", 99}}, "codeFontSize", 20, nullptr},
        {"archive days", {{"autoArchiveDays", 7}}, "autoArchiveDays", 7, nullptr},
        {"archive days as a fraction", {{"autoArchiveDays", 7.0}}, nullptr, nullptr,
         "настройка «autoArchiveDays»: 0, 3, 7, 14 или 30"},
        {"archive days not offered", {{"autoArchiveDays", 5}}, nullptr, nullptr,
         "настройка «autoArchiveDays»: 0, 3, 7, 14 или 30"},
        {"negative archive days", {{"autoArchiveDays", -7}}, nullptr, nullptr,
         "настройка «autoArchiveDays»: 0, 3, 7, 14 или 30"},
        {"unknown member next to a good one", {{"theme", "dark"}, {"zzz", 1}}, nullptr, nullptr,
         "неизвестная настройка «zzz»"},
        {"one toggle", {{"toggles", {{"thinking", false}}}}, "toggles",
         {{"mode", "plan"}, {"thinking", false}, {"webSearch", true}}, nullptr},
        {"unknown mode", {{"toggles", {{"mode", "auto"}}}}, nullptr, nullptr,
         "переключатель «mode»: ожидалось default, acceptEdits, guarded, bypass или plan"},
        {"unknown toggle", {{"toggles", {{"speed", true}}}}, nullptr, nullptr, "неизвестный переключатель «speed»"},
        {"keybinding replaced", {{"keybindings", {{"find", "Ctrl+F"}}}}, "keybindings",
         {{"find", "Ctrl+F"}, {"search", "Ctrl+K"}}, nullptr},
        {"keybinding removed", {{"keybindings", {{"find", nullptr}}}}, "keybindings", {{"search", "Ctrl+K"}},
         nullptr},
        {"keybinding of an unknown command", {{"keybindings", {{"foo", "X"}}}}, nullptr, nullptr,
         "неизвестная команда «foo»"},
        {"accelerator of 41 characters", {{"keybindings", {{"find", std::string(41, 'K')}}}}, nullptr, nullptr,
         "клавиши «find»: ожидалась строка вида CmdOrCtrl+Shift+K"},
        {"groups trimmed, repeated id dropped",
         {{"groups", Json::array({{{"id", "w"}, {"name", "  Work "}, {"color", "blue"}}, {{"id", "w"}, {"name", "x"}, {"color", "red"}}})}},
         "groups", Json::array({{{"color", "blue"}, {"id", "w"}, {"name", "Work"}}}), nullptr},
        {"group id with a blank", {{"groups", Json::array({{{"id", "a b"}, {"name", "n"}, {"color", "red"}}})}}, nullptr, nullptr,
         "группа: неверный id"},
        {"group name of blanks", {{"groups", Json::array({{{"id", "a"}, {"name", "   "}, {"color", "red"}}})}}, nullptr, nullptr,
         "группа: название от 1 до 60 символов"},
        {"group of an unknown colour", {{"groups", Json::array({{{"id", "a"}, {"name", "n"}, {"color", "pink"}}})}}, nullptr,
         nullptr, "группа: цвет — gray, red, orange, yellow, green, blue или purple"},
        {"101 groups", {{"groups", many_groups}}, nullptr, nullptr, "настройка «groups»: слишком много групп"},
        {"favorites repeated", {{"favorites", {"m1", "m1", "m2"}}}, "favorites", Json::array({"m1", "m2"}), nullptr},
        {"201 favorites", {{"favorites", many_favorites}}, nullptr, nullptr,
         "настройка «favorites»: слишком много моделей"},
        {"model kept with its blanks", {{"model", " x "}}, "model", " x ", nullptr},
        {"model of 300 Cyrillic letters", {{"model", cyrillic_300}}, "model", cyrillic_300, nullptr},
        {"model of 301 Cyrillic letters", {{"model", cyrillic_300 + "я"}}, nullptr, nullptr,
         "настройка «model»: слишком длинная строка"},
        {"subagent model trimmed", {{"subagentModel", " x "}}, "subagentModel", "x", nullptr},
        {"model null", {{"model", nullptr}}, "model", "", nullptr},
        {"context mode economy", {{"contextMode", "economy"}}, "contextMode", "economy", nullptr},
        {"context mode other", {{"contextMode", "other"}}, "contextMode", "model", nullptr},
        {"patch not an object", Json::array(), nullptr, nullptr, "ожидался объект настроек"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from the same base, whatever the row before it saved. The empty patch
        // then makes the program rewrite the file in its own form, so `before` differs from a
        // later read only if the refused patch wrote something.
        ASSERT_TRUE(write_pretty_json(file(), base));
        ASSERT_TRUE(set(Json::object()).ok());
        std::string before = read_file(file());

        auto outcome = set(row.patch);
        if (row.error) {
            // The fallback text makes a wrongly accepted patch fail with a readable mismatch.
            EXPECT_EQ(outcome.error.value_or("<answered>"), row.error);
            EXPECT_EQ(read_file(file()), before);
            continue;
        }
        ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
        // The answer and the file are checked apart, since a value could be cleaned in one and not
        // in the other.
        EXPECT_EQ((*outcome.result)[row.key], row.expected);
        Json after = stored();
        EXPECT_EQ(after[row.key], row.expected);
        EXPECT_EQ(after["unknownMember"], (Json{{"kept", true}}));
    }

    // set() always adds the `patch` key, so this calls the command directly: a missing key is
    // refused, while an empty patch is fine.
    auto fetched = harness_.invoke("settings_set", Json::object());
    EXPECT_EQ(fetched.error.value_or(""),
              "invalid args `patch` for command `settings_set`: command settings_set missing required key patch");
}

TEST_F(SettingsCommandsTest, ShortcutGoesThroughItsSwitch)
{
    // The whole patch is checked before any of it takes effect: the good theme is not stored
    // either, and the switch is not asked.
    auto refused = set(Json{{"shortcut", "yes"}, {"theme", "dark"}});
    EXPECT_EQ(refused.error.value_or(""), "настройка «shortcut»: ожидалось true или false");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(switch_->calls.empty());

    // Null means "leave as it is", and a value equal to the current one below is no change either;
    // neither reaches the switch.
    auto left = set(Json{{"shortcut", nullptr}});
    ASSERT_TRUE(left.ok());
    EXPECT_EQ((*left.result)["shortcut"], true);
    EXPECT_TRUE(switch_->calls.empty());

    auto same = set(Json{{"shortcut", true}});
    ASSERT_TRUE(same.ok());
    EXPECT_TRUE(switch_->calls.empty());

    auto off = set(Json{{"shortcut", false}});
    ASSERT_TRUE(off.ok()) << off.error.value_or("");
    EXPECT_EQ((*off.result)["shortcut"], false);
    EXPECT_EQ(switch_->calls, std::vector<bool>{false});
    EXPECT_EQ(stored()["shortcut"], false);

    // The rest of the patch is saved even though the switch fails: the command answers with the
    // error, the theme is already "dark", and the shortcut stays false from the step before.
    switch_->failure = "Alt+Space занята другой программой: busy";
    auto failed = set(Json{{"shortcut", true}, {"theme", "dark"}});
    EXPECT_EQ(failed.error.value_or(""), "Alt+Space занята другой программой: busy");
    EXPECT_EQ(stored()["theme"], "dark");
    EXPECT_EQ(stored()["shortcut"], false);
}

TEST_F(SettingsCommandsTest, KeepAwakeFollowsTheSettingOnlyWhileRunsAreActive)
{
    auto idle = set(Json{{"keepAwake", true}});
    ASSERT_TRUE(idle.ok());
    EXPECT_EQ(stored()["keepAwake"], true);
    // With no active runs, turning the setting on still makes a call, but it asks for false.
    EXPECT_EQ(power_->calls, std::vector<bool>{false});

    power_->runs = 1;
    // With one run the setting decides: on gives true, and off gives false although the run is
    // still active.
    ASSERT_TRUE(set(Json{{"keepAwake", true}}).ok());
    ASSERT_TRUE(set(Json{{"keepAwake", false}}).ok());
    EXPECT_EQ(power_->calls, (std::vector<bool>{false, true, false}));

    // A patch that does not name keepAwake makes no call, so the count stays at three.
    ASSERT_TRUE(set(Json{{"theme", "dark"}}).ok());
    EXPECT_EQ(power_->calls.size(), 3u);
}

TEST_F(SettingsCommandsTest, ZoomReachesTheMainWindow)
{
    ASSERT_TRUE(set(Json{{"zoom", 3}}).ok());
    // The command may answer before the window gets its zoom, so the test pumps until the fake has
    // seen one. It gets the limited 1.6, not the 3 that was asked for.
    ASSERT_TRUE(harness_.pump_until([&] { return !zoom_->seen().empty(); }));
    EXPECT_EQ(zoom_->seen(), std::vector<double>{1.6});

    ASSERT_TRUE(set(Json{{"theme", "dark"}}).ok());
    ASSERT_FALSE(set(Json{{"zoom", "big"}}).ok());
    harness_.events();
    // Neither a patch without zoom nor a refused one reaches the window.
    EXPECT_EQ(zoom_->seen().size(), 1u);
}

}  // namespace
}  // namespace kavra::app
