// The system file dialog behind `pick_files`, on a display: while the command waits, its dialog
// is a window titled "Прикрепить файлы", and Escape closes it with no choice, so the reply is
// []. The command runs through the real dispatcher, the dialog on the window loop of a real
// shell. Needs a display (run under xvfb-run); skipped without one.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/windows.hpp"
#include "core/json.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/live/live_support.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* picker_title = "Прикрепить файлы";

// The shown windows whose name is exactly `title`, by X window id.
std::vector<std::string> dialog_windows_titled(const std::string& title)
{
    std::istringstream ids(command_output("xdotool search --onlyvisible --name " + shell_quoted(title) + " 2>/dev/null"));
    std::vector<std::string> found;
    for (std::string id; std::getline(ids, id);) {
        if (!id.empty() && command_output("xdotool getwindowname " + id + " 2>/dev/null") == title + "\n")
            found.push_back(id);
    }
    return found;
}

TEST(FileDialogTest, EscapeClosesThePickerWithNoFiles)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run -a -s \"-screen 0 1600x1000x24\"";
    ASSERT_TRUE(platform::init_display());
    ASSERT_TRUE(dialog_windows_titled(picker_title).empty());
    TempDir data;
    auto made = platform::make_desktop_shell(std::make_shared<OnePageHost>("<!doctype html>"),
                                             live_shell_settings(data.path()));
    ASSERT_TRUE(made);
    std::shared_ptr<platform::DesktopShell> shell = *made;

    AppHarness harness;
    host::DesktopFacilities facilities;
    facilities.dialogs = platform::make_file_dialogs([shell](std::function<void()> work) { shell->post(std::move(work)); });
    harness.app().manage(std::make_shared<host::Desktop>(std::move(facilities)));
    auto call = harness.start("pick_files", Json{{"reply", AppHarness::channel("picked")}});

    // The window loop runs on this thread; a helper finds the dialog, presses Escape and ends
    // the loop once the reply came.
    std::vector<std::string> shown;
    bool replied = false;
    bool closed = false;
    std::thread user([&] {
        if (eventually([&] { return !(shown = dialog_windows_titled(picker_title)).empty(); }, 60s)) {
            command_output("xdotool windowfocus --sync " + shown.front() + " key Escape");
            replied = eventually([&] { return !harness.channel_texts("picked").empty(); }, 60s);
            closed = eventually([&] { return dialog_windows_titled(picker_title).empty(); }, 60s);
        }
        shell->post([shell] { shell->quit(); });
    });
    run_bounded(*shell, 180s);
    user.join();

    ASSERT_EQ(shown.size(), 1u) << "no dialog titled " << picker_title;
    ASSERT_TRUE(replied) << "Escape gave no reply";
    EXPECT_EQ(harness.channel_texts("picked"), std::vector<std::string>{R"({"ok":true,"value":[]})"});
    EXPECT_TRUE(closed);
    EXPECT_TRUE(harness.wait(call).ok());
}

}  // namespace
}  // namespace kavra::test
