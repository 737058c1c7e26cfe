// Start at login through an XDG autostart entry: the file the session reads, checked by the
// desktop's own tools (desktop-file-validate, gio launch), the state read back from it, and
// set_autostart through the dispatcher with this facility behind the tray's fake.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/desktop_entry.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "support/fake_desktop.hpp"
#include "support/temp_dir.hpp"
#include "support/version_form.hpp"
#include "support/scoped_env.hpp"
#include "support/run_program.hpp"

extern char** environ;

namespace kavra::test {
namespace {

namespace fs = std::filesystem;

// The field goes through two layers. Quoting puts a backslash before a dollar, quote, backtick or
// backslash, and the entry's string escaping then doubles that backslash: $ becomes \$ and then
// \\$, while one backslash ends up as four. A percent sign is doubled, and a tab or line feed
// takes only the string escape, \t or \n. Paths with invalid UTF-8 or another control character
// give no field at all.
TEST(DesktopEntryTest, ExecProgramFieldQuotesThenEscapes)
{
    struct Row {
        const char* name;
        std::string path;
        std::optional<std::string> field;
    };
    const Row rows[] = {
        {"plain", "/usr/bin/kavra", R"("/usr/bin/kavra")"},
        {"reserved characters", "/a b/$c\"d`e'f\\g%h;&|<>*?#()~",
         R"("/a b/\\$c\\"d\\`e'f\\\\g%%h;&|<>*?#()~")"},
        {"tab and line feed", "/a\tb\nc", R"("/a\tb\nc")"},
        {"Cyrillic", "/opt/Кавра/kavra", R"("/opt/Кавра/kavra")"},
        {"not UTF-8", "/opt/\xff/kavra", std::nullopt},
        {"another control character", "/opt/\x01/kavra", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::exec_program_field(row.path), row.field);
    }
}

class XdgAutostartTest : public testing::Test {
protected:
    // Neither config nor autostart exists when a test begins, so switching on has to create the
    // folders itself.
    fs::path entry() const { return dir_ / "config" / "autostart" / "app.kavra.desktop"; }
    TempDir dir_;
};

TEST_F(XdgAutostartTest, OnWritesAnEntryThatStartsTheProgramHiddenAndOffRemovesIt)
{
    if (!have_program("desktop-file-validate") || !have_program("gio"))
        GTEST_SKIP() << "desktop-file-utils and libglib2.0-bin are needed";
    // The program's path holds the characters the Exec quoting escapes. ('%' is left to the
    // quoting's own table: GLib looks for the program under the path with its "%%" still
    // doubled, so no GLib launcher finds a program whose path holds one.)
    const fs::path folder = dir_ / "my $HOME \"x\" `y` \\z";
    fs::create_directories(folder);
    const fs::path record = dir_ / "arguments";
    const fs::path program = folder / "kavra $1";
    // The script writes its arguments one to a line into a .part file and then renames it, so the
    // record appears under its final name only when complete. The wait below can therefore go by
    // existence alone.
    write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".part'\nmv '" + record.string()
                            + ".part' '" + record.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);

    platform::XdgAutostart autostart(entry(), program);
    EXPECT_EQ(autostart.enabled(), false);
    auto on = autostart.set_enabled(true);
    ASSERT_TRUE(on) << on.error().message;
    EXPECT_EQ(autostart.enabled(), true);
    struct stat info {};
    ASSERT_EQ(::stat(entry().parent_path().c_str(), &info), 0);
    // The mask drops the file type bits; the folder that set_enabled created must be open to its
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const std::string text = read_file(entry());
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\nName=Кавра\nExec=", 0), 0u) << text;
    Ran valid = run_program({"desktop-file-validate", entry().string()}, dir_.path());
    EXPECT_EQ(valid.status, 0) << valid.output;

    // A real launcher undoes the quoting here. The script is found only if $HOME, $1, the quotes,
    // the backticks and the backslash all come back as plain characters of the path.
    Ran launched = run_program({"gio", "launch", entry().string()}, dir_.path());
    ASSERT_EQ(launched.status, 0) << launched.output;
    // The launcher may return before the script has finished, so this polls for up to 600 times 50
    // ms, about 30 seconds.
    for (int i = 0; i < 600 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One line means that exactly one argument was passed.
    EXPECT_EQ(read_file(record), "--hidden\n");

    ASSERT_TRUE(autostart.set_enabled(false));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(autostart.enabled(), false);
    EXPECT_TRUE(autostart.set_enabled(false)) << "a missing entry is already off";
}

// The state counts as on when the entry's Exec leads to this program and no key switches the entry
// off; Hidden=true or X-GNOME-Autostart-enabled=false is enough to do so. A missing or unreadable
// entry is off, not an error.
TEST_F(XdgAutostartTest, StateIsOnOnlyForOurEntryLeftSwitchedOn)
{
    const fs::path program = "/opt/my app/$kavra";
    // In the file the dollar stands as \\$. Undoing the string escape gives \$, and undoing the
    // quoting gives $, which matches the program path above.
    const std::string ours = "[Desktop Entry]\nType=Application\nName=Кавра\nExec=\"/opt/my app/\\\\$kavra\" --hidden\n";
    struct Row {
        const char* name;
        std::optional<std::string> file;  // none: no entry
        bool on;
    };
    const Row rows[] = {
        {"no entry", std::nullopt, false},
        {"ours", ours, true},
        {"ours, switched on explicitly", ours + "Hidden=false\nX-GNOME-Autostart-enabled=true\n", true},
        {"hidden", ours + "Hidden=true\n", false},
        {"switched off in the desktop's settings", ours + "X-GNOME-Autostart-enabled=false\n", false},
        {"another program", "[Desktop Entry]\nType=Application\nName=Кавра\nExec=/usr/bin/kavra --hidden\n", false},
        {"the path unquoted, so split at its blank",
         "[Desktop Entry]\nType=Application\nName=Кавра\nExec=/opt/my app/$kavra --hidden\n", false},
        {"no Exec", "[Desktop Entry]\nType=Application\nName=Кавра\n", false},
        {"not a desktop entry", "garbage\n\x01\n", false},
    };
    // One object serves all the rows, so enabled() has to look at the file anew on every call
    // instead of remembering an answer.
    platform::XdgAutostart autostart(entry(), program);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the previous row's entry, so that a row without a file really has none.
        fs::remove_all(entry().parent_path());
        if (row.file) {
            fs::create_directories(entry().parent_path());
            write_file(entry(), *row.file);
        }
        EXPECT_EQ(autostart.enabled(), row.on);
    }
}

TEST_F(XdgAutostartTest, FailuresNameTheSystemErrorAndLeaveNoEntry)
{
    // The autostart folder is a file.
    fs::create_directories(dir_ / "config");
    write_file(dir_ / "config" / "autostart", "not a folder");
    platform::XdgAutostart blocked(entry(), "/usr/bin/kavra");
    auto on = blocked.set_enabled(true);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message, "запуск при входе: Not a directory");
    EXPECT_EQ(blocked.enabled(), false);
    EXPECT_TRUE(blocked.set_enabled(false)) << "nothing there to remove";

    // A program path that no desktop entry can hold.
    fs::remove(dir_ / "config" / "autostart");
    // The blocking file is gone by now, so the refusal can come only from the path, whose \xff
    // byte is not valid UTF-8.
    platform::XdgAutostart unwritable(entry(), "/opt/\xff/kavra");
    auto refused = unwritable.set_enabled(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "запуск при входе: " + system_text(EILSEQ));
    EXPECT_FALSE(fs::exists(entry()));

    // Removing fails when the entry's name holds a folder.
    fs::create_directories(entry());
    // Switching off does not need the program path in writable form: the same object now reports
    // the folder in the way, not the bad path.
    auto off = unwritable.set_enabled(false);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message, "запуск при входе: " + system_text(EISDIR));
}

TEST(XdgAutostartPathTest, EntryFollowsXdgConfigHome)
{
    TempDir home;
    // Points the fallback at a known folder. An empty or relative XDG_CONFIG_HOME is ignored in
    // favour of .config under HOME, while an absolute one is used as it stands.
    ScopedEnv user_home("HOME", home.path().string());
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/somewhere/config");
        EXPECT_EQ(platform::autostart_entry_path("app.kavra.desktop"),
                  fs::path("/somewhere/config/autostart/app.kavra.desktop"));
    }
    for (const char* ignored : {"", "relative/config"}) {
        SCOPED_TRACE(ignored);
        ScopedEnv config("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(platform::autostart_entry_path("app.kavra.desktop"),
                  home.path() / ".config" / "autostart" / "app.kavra.desktop");
    }
    EXPECT_EQ(platform::running_executable(), fs::read_symlink("/proc/self/exe"));
}

// set_autostart through the dispatcher, with this facility behind the fake's recording.
TEST(XdgAutostartCommandTest, SetAutostartWritesTheEntryAndTheMarkAndAppInfoFollow)
{
    TempDir config;
    // Set before the desktop is built and restored after it is gone, so the entry lands in the
    // temporary folder and not in the user's own configuration.
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    const fs::path entry = config.path() / "autostart" / "app.kavra.desktop";
    FakeDesktop::Options options;
    // An hour's delay keeps the timed showing of the main window out of the test.
    options.timing.main_window_show_delay = std::chrono::seconds(3600);
    options.before_setup = [](FakeDesktop& desktop) {
        desktop.autostart->through = platform::make_autostart("app.kavra.desktop");
    };
    FakeDesktop desktop(options);
    ASSERT_TRUE(desktop.setup_result);
    EXPECT_EQ(desktop.tray->autostart->checked, false);

    auto on = desktop.invoke("set_autostart", Json{{"enabled", true}});
    EXPECT_EQ(on.result, Json(true)) << on.error.value_or("");
    EXPECT_EQ(desktop.tray->autostart->checked, true);
    ASSERT_TRUE(fs::exists(entry));
    if (have_program("desktop-file-validate")) {
        Ran valid = run_program({"desktop-file-validate", entry.string()}, config.path());
        EXPECT_EQ(valid.status, 0) << valid.output;
    }
    auto info = desktop.invoke("app_info");
    ASSERT_TRUE(info.result) << info.error.value_or("");
    // The version is taken from the reply and put into the expected text, so only its form is
    // checked; the rest must match character for character, key order included.
    const std::string version = (*info.result)["version"].get<std::string>();
    EXPECT_TRUE(is_dotted_version(version));
    EXPECT_EQ(info.text, R"({"version":")" + version + R"(","platform":"linux","site":"https://kavra.test","shortcut":true,)"
                         R"("shortcutLabel":"Alt+Space","autostart":true,"shortcutProblem":null})");

    auto off = desktop.invoke("set_autostart", Json{{"enabled", false}});
    // The result is the new state, so false here is a success. A failed command has no result and
    // an error text instead, as in the blocked case below.
    EXPECT_EQ(off.result, Json(false)) << off.error.value_or("");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(desktop.tray->autostart->checked, false);

    // A file where the autostart folder should be: the system's text, and the mark stays off.
    fs::remove_all(config.path() / "autostart");
    write_file(config.path() / "autostart", "not a folder");
    // Set to the wrong value on purpose: finding it false afterwards shows that the failed command
    // wrote the real state back to the mark and did not just leave it alone.
    desktop.tray->autostart->checked = true;
    auto blocked = desktop.invoke("set_autostart", Json{{"enabled", true}});
    EXPECT_FALSE(blocked.result);
    EXPECT_EQ(blocked.error, "запуск при входе: Not a directory");
    EXPECT_EQ(desktop.tray->autostart->checked, false);
    EXPECT_EQ((*desktop.invoke("app_info").result)["autostart"], Json(false));
}

}  // namespace
}  // namespace kavra::test
