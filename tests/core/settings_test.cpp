/*
 * Runs Settings against a real settings.json in a temporary directory and checks both what the
 * calls return and what is left on disk. Reading goes through get, changes through update and
 * save_shell_prefs; update hands back an error, while the tests read save_shell_prefs failures
 * from stderr. The cases go from a missing file through damaged, unreadable and unwritable ones to
 * partly valid input and parallel writers. Throughout, a failed change must leave the stored file
 * as it was.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/store.hpp"
#include "support/temp_dir.hpp"

namespace kavra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Compared byte for byte with the compact dump, so a new setting or a changed default must be
// entered here too, at its sorted place and with its number kind: zoom is 1.0, not 1.
const char* const defaults_text =
    R"({"autoArchiveDays":0,"codeFontSize":13,"codeLineNumbers":true,"codeWrap":false,"computerUse":false,)"
    R"("contextMode":"model","favorites":[],"groupCommands":true,"groupExplore":true,"groups":[],)"
    R"("interaction":"queue","keepAwake":false,"keybindings":{},"memory":true,"model":"",)"
    R"("notificationSound":true,"notifications":true,"shortcut":true,"showReasoning":true,"sidebar":true,)"
    R"("sidebarView":"projects","subagentModel":"","theme":"system",)"
    R"("toggles":{"mode":"default","thinking":true,"webSearch":false},"trayHintShown":false,"zoom":1.0})";

// Sorted because directory_iterator promises no order, and callers compare the result with a fixed
// list.
std::vector<std::string> file_names_in(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class SettingsTest : public testing::Test {
protected:
    fs::path file() const { return dir_.path() / "settings.json"; }
    // Text that does not parse becomes an empty Json, so a test fails on its comparison instead of
    // dereferencing a missing value.
    Json stored() const
    {
        auto parsed = parse_json(read_file(file()));
        return parsed ? *parsed : Json();
    }

    // Must stay above settings_: members are built in declaration order, and the initializer of
    // settings_ calls dir_.path(). Destruction runs the other way, so settings_ goes before its
    // directory.
    TempDir dir_;
    Settings settings_{dir_.path() / "settings.json"};
};

// Reading a missing file yields the defaults without creating it; only an update brings the file
// into being.
TEST_F(SettingsTest, DefaultsAreTheTwentySixKeysAndNothingIsWritten)
{
    EXPECT_EQ(dump_compact(Settings::to_json(settings_.get())), defaults_text);
    EXPECT_FALSE(fs::exists(file()));

    // An empty patch changes no value but still stores the full record, pretty-printed and ended
    // by one line feed.
    ASSERT_TRUE(settings_.update(Json::object()));
    EXPECT_EQ(read_file(file()), dump_pretty(*parse_json(defaults_text)) + "\n");
}

// What a stored file gives, what stays on disk, and what the next update leaves behind.
TEST_F(SettingsTest, StoredFilesThatAreDamagedOrStrange)
{
    struct Row {
        const char* name;
        std::string content;
        bool set_aside;  // becomes settings.json.broken-<seconds>
        std::function<void(const AppSettings&)> check_get;
    };
    // The 300 brackets are all closed again, so depth alone is the reason to refuse this text.
    std::string deep(300, '[');
    deep += std::string(300, ']');
    // Text that parses but is no object, such as [] or 7, counts as defaults and stays in place;
    // text that the parser refuses is moved away. In the last row the members are judged one by
    // one: "blue" falls back to system while zoom 1.2 is taken.
    std::vector<Row> rows = {
        {"an array", "[]", false, [](const AppSettings& s) { EXPECT_EQ(s, AppSettings{}); }},
        {"a number", "7", false, [](const AppSettings& s) { EXPECT_EQ(s, AppSettings{}); }},
        {"an empty file", "", true, [](const AppSettings& s) { EXPECT_EQ(s, AppSettings{}); }},
        {"a cut object", "{", true, [](const AppSettings& s) { EXPECT_EQ(s, AppSettings{}); }},
        {"nesting past the reader's limit", deep, true, [](const AppSettings& s) { EXPECT_EQ(s, AppSettings{}); }},
        {"bad values and an unknown member", R"({"theme":"blue","zoom":1.2,"x":{"y":1}})", false,
         [](const AppSettings& s) {
             EXPECT_EQ(s.theme, Theme::system);
             EXPECT_DOUBLE_EQ(s.zoom, 1.2);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // Built before the file is written, so the checks hold only if get looks at the disk when
        // called and not at construction.
        Settings settings(dir.path() / "settings.json");
        write_file(dir.path() / "settings.json", row.content);

        testing::internal::CaptureStderr();
        auto got = settings.get();
        std::string err = testing::internal::GetCapturedStderr();
        row.check_get(got);

        auto names = file_names_in(dir.path());
        if (row.set_aside) {
            // Exactly one name means that the damaged file was renamed, not copied, and that get
            // itself wrote no replacement.
            ASSERT_EQ(names.size(), 1u);
            EXPECT_TRUE(names[0].starts_with("settings.json.broken-")) << names[0];
            EXPECT_EQ(err, "settings.json повреждён — отложен рядом, начат новый\n");
        } else {
            EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
            EXPECT_EQ(read_file(dir.path() / "settings.json"), row.content);
            EXPECT_EQ(err, "");
        }

        // The update must work from every starting state above, including the one where
        // settings.json has just been moved away.
        ASSERT_TRUE(settings.update(Json{{"sidebar", false}}));
        auto after = parse_json(read_file(dir.path() / "settings.json"));
        ASSERT_TRUE(after && after->is_object());
        EXPECT_EQ((*after)["sidebar"], false);
        EXPECT_EQ((*after)["theme"], "system");
        // A stored file always ends up with the 26 known keys; the unknown "x" survives as the
        // 27th. The refused theme is not kept: "system" replaces "blue" on disk.
        EXPECT_EQ(after->size(), row.name == std::string("bad values and an unknown member") ? 27u : 26u);
        if (after->size() == 27u) {
            EXPECT_EQ((*after)["x"], (Json{{"y", 1}}));
        }
    }
}

// Unlike damaged text, an unreadable file may still hold good settings, so it is neither set aside
// nor overwritten: get falls back to defaults, and both ways of writing give up.
TEST_F(SettingsTest, AFileThatCannotBeReadIsNeverReplaced)
{
    // A folder in place of the file: open works, read fails.
    fs::create_directories(file() / "inside");

    testing::internal::CaptureStderr();
    auto got = settings_.get();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, AppSettings{});
    EXPECT_EQ(err, "настройки: не удалось прочитать settings.json: Is a directory\n");

    auto updated = settings_.update(Json{{"theme", "dark"}});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message, "не удалось прочитать settings.json: Is a directory");

    // The same failure as in update, but reported on stderr with the "настройки: " prefix that the
    // returned message lacks.
    testing::internal::CaptureStderr();
    settings_.save_shell_prefs(false, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "настройки: не удалось прочитать settings.json: Is a directory\n");

    EXPECT_TRUE(fs::is_directory(file() / "inside"));
    EXPECT_EQ(file_names_in(dir_.path()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsTest, AFailedWriteKeepsTheOldFile)
{
    // Has to succeed before the fault is set up, otherwise there would be no old file to compare
    // with. The fault then lasts to the end of the test and covers both writes below.
    ASSERT_TRUE(settings_.update(Json{{"theme", "light"}}));
    std::string before = read_file(file());
    // The writer's own seam fails the rename of settings.json, and only that.
    ScopedAtomicWriteFault fault({.fail_at = AtomicWriteStep::rename, .only_for = file()});

    auto updated = settings_.update(Json{{"theme", "dark"}});
    ASSERT_FALSE(updated);
    // Only the start is compared, since the rest carries the cause of the failure.
    EXPECT_TRUE(updated.error().message.starts_with("не удалось сохранить settings.json: ")) << updated.error().message;
    EXPECT_EQ(read_file(file()), before);

    testing::internal::CaptureStderr();
    settings_.save_shell_prefs(false, true);
    EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("настройки: не удалось сохранить settings.json: "));
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(SettingsTest, StoredMembersApplyInKeyOrderAndARefusedPartStopsThere)
{
    // toggles: mode (refused) comes first, so nothing of it lands; keybindings: "find" lands
    // before "foo" is refused, "zoom-in" after it does not.
    Json stored = {
        {"toggles", {{"mode", "auto"}, {"thinking", false}}},
        {"keybindings", {{"find", "Ctrl+F"}, {"foo", "X"}, {"zoom-in", "Ctrl+I"}}},
        {"codeFontSize", "big"},
        {"favorites", Json::array({"a", 5})},
    };
    auto record = Settings::from_map(stored);
    EXPECT_EQ(record.toggles, Toggles{});
    EXPECT_EQ(record.keybindings, (std::map<std::string, std::string>{{"find", "Ctrl+F"}}));
    // Values of the wrong kind leave the default: "big" gives 13, and a single number in favorites
    // drops the whole list, "a" included.
    EXPECT_EQ(record.code_font_size, 13u);
    EXPECT_TRUE(record.favorites.empty());

    // The reverse of the case above: thinking sorts before webSearch, so false lands before "yes"
    // is refused.
    record = Settings::from_map(Json{{"toggles", {{"thinking", false}, {"webSearch", "yes"}}}});
    EXPECT_FALSE(record.toggles.thinking);
    EXPECT_FALSE(record.toggles.web_search);

    // The number kinds as the reader gives them: 7 is an integer, 7.0 a fraction.
    EXPECT_EQ(Settings::from_map(*parse_json(R"({"autoArchiveDays":7})")).auto_archive_days, 7u);
    // Neither a fraction nor a negative number is rounded or clamped into range; both leave the
    // default 0.
    EXPECT_EQ(Settings::from_map(*parse_json(R"({"autoArchiveDays":7.0})")).auto_archive_days, 0u);
    EXPECT_EQ(Settings::from_map(*parse_json(R"({"autoArchiveDays":-7})")).auto_archive_days, 0u);
}

TEST_F(SettingsTest, ARefusedPatchWritesNothingEvenAfterEarlierMembersApplied)
{
    ASSERT_TRUE(settings_.update(Json{{"model", "m"}}));
    std::string before = read_file(file());
    // In key order memory and model are valid and come before theme, so this patch fails only at
    // its last member. Unlike from_map, update takes all or nothing.
    auto updated = settings_.update(Json{{"memory", false}, {"model", "x"}, {"theme", "neon"}});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message, "настройка «theme»: system, light или dark");
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(settings_.get().model, "m");
}

TEST_F(SettingsTest, ShellPrefsKeepEverythingElse)
{
    ASSERT_TRUE(settings_.update(Json{{"theme", "dark"}}));
    Json with_unknown = stored();
    with_unknown["future"] = Json::array({1, 2});
    // Written past settings_, so the save below keeps "future" only if it starts from the file as
    // it is now.
    ASSERT_TRUE(write_pretty_json(file(), with_unknown));

    // The first argument lands in shortcut, the second in trayHintShown.
    settings_.save_shell_prefs(false, true);
    Json after = stored();
    EXPECT_EQ(after["shortcut"], false);
    EXPECT_EQ(after["trayHintShown"], true);
    EXPECT_EQ(after["theme"], "dark");
    EXPECT_EQ(after["future"], Json::array({1, 2}));
}

// Every operation holds the lock across read, check and write, so no change is lost.
TEST_F(SettingsTest, ConcurrentChangesToDifferentKeysAreAllKept)
{
    // Must be odd: the last round is i = 24, which writes the opposite of the default. With an
    // even count the last write would restore the default and a lost one would go unnoticed.
    constexpr int rounds = 25;
    // One thread per key, so the final value of each key does not depend on how the threads
    // interleave.
    const std::vector<std::string> keys = {"sidebar", "memory", "showReasoning", "groupExplore",
                                           "groupCommands", "notifications", "codeWrap"};
    const Json defaults = Settings::to_json(AppSettings{});
    // Every writer ends on the opposite of the default, so a lost last write shows.
    std::vector<std::thread> threads;
    for (const auto& key : keys) {
        // The key is copied into the closure; the rest is shared by reference and outlives the
        // threads, which are joined before the test ends. A failed ASSERT here leaves only its own
        // thread function.
        threads.emplace_back([&, key] {
            bool start = defaults[key].get<bool>();
            for (int i = 0; i < rounds; ++i) {
                bool value = i % 2 == 0 ? !start : start;
                ASSERT_TRUE(settings_.update(Json{{key, value}}));
                (void)settings_.get();
            }
        });
    }
    threads.emplace_back([&] {
        // Round 24 passes false and true, again the opposites of the defaults for both members.
        for (int i = 0; i < rounds; ++i)
            settings_.save_shell_prefs(i % 2 == 1, i % 2 == 0);
    });
    for (auto& thread : threads)
        thread.join();

    Json after = stored();
    for (const auto& key : keys)
        EXPECT_EQ(after[key], !defaults[key].get<bool>()) << key;
    EXPECT_EQ(after["shortcut"], false);
    EXPECT_EQ(after["trayHintShown"], true);
}

}  // namespace
}  // namespace kavra
