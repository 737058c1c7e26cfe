/*
 * Sends the file dialog commands to a fake desktop and checks both the JSON reply and the dialogs
 * that were shown. A test queues the user's choices with `answer` before it sends the command;
 * each dialog takes one queued answer, and a dialog that finds none counts as cancelled. `shown()`
 * then lists the dialogs in order, cancelled ones included.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "site/site_desktop.hpp"
#include "support/temp_dir.hpp"

namespace kavra::site {
namespace {

namespace fs = std::filesystem;

class DialogTest : public ::testing::Test {
protected:
    DialogTest()
        : desktop_(test::site_desktop_options("https://kavra.test/", false,
                                              test::site_test_timing(std::make_shared<test::RetryWaits>())))
    {
    }

    Json save_text(const std::string& name, const std::string& text)
    {
        return desktop_.reply_of("save_text", Json{{"name", name}, {"text", text}});
    }

    test::FakeDesktop desktop_;
    test::TempDir dir_;
};

// A cancel keeps `ok` true, and the value tells what happened: an empty array where several files
// could be chosen, null where one path was expected.
TEST_F(DialogTest, CancelsAreSuccesses)
{
    EXPECT_EQ(desktop_.reply_of("pick_files", Json::object()), (Json{{"ok", true}, {"value", Json::array()}}));
    EXPECT_EQ(desktop_.reply_of("pick_folder", Json::object()), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(save_text("чат.md", "x"), (Json{{"ok", true}, {"value", nullptr}}));
    auto shown = desktop_.dialogs->shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].title, "Прикрепить файлы");
    EXPECT_EQ(shown[0].kind, platform::FileDialog::Kind::open_files);
    EXPECT_EQ(shown[1].title, "Папка проекта");
    EXPECT_EQ(shown[1].kind, platform::FileDialog::Kind::choose_folder);
    EXPECT_EQ(shown[2].title, "Сохранить чат");
    // No Documents folder: the dialog opens where the system chooses.
    EXPECT_FALSE(shown[2].start_folder.has_value());
}

TEST_F(DialogTest, ChoicesThatAreNoLocalPathsAreLeftOut)
{
    // A nullopt stands for a choice without a local path. It is dropped from the list while its
    // neighbour is kept; when it is the only choice, as for the folder below, the reply is the
    // same as for a cancel.
    desktop_.dialogs->answer({fs::path("/home/a/x.txt"), std::nullopt});
    EXPECT_EQ(desktop_.reply_of("pick_files", Json::object()),
              (Json{{"ok", true}, {"value", Json::array({"/home/a/x.txt"})}}));
    desktop_.dialogs->answer({std::nullopt});
    EXPECT_EQ(desktop_.reply_of("pick_folder", Json::object()), (Json{{"ok", true}, {"value", nullptr}}));
    desktop_.dialogs->answer({fs::path("/srv/проект")});
    EXPECT_EQ(desktop_.reply_of("pick_folder", Json::object()), (Json{{"ok", true}, {"value", "/srv/проект"}}));
}

TEST_F(DialogTest, SaveTextProposesASafeNameAndWritesTheText)
{
    desktop_.dialogs->folders[platform::KnownFolder::documents] = dir_.path();
    const fs::path target = dir_.path() / "чат.md";
    desktop_.dialogs->answer({target});
    // The reply names the path chosen in the dialog, not the proposed name. Nothing usable is left
    // of `..`, so the dialog proposes the fallback name checked below.
    EXPECT_EQ(save_text("..", "# Чат\r\nтекст"), (Json{{"ok", true}, {"value", target.string()}}));
    // Binary mode, so that the comparison sees the `\r\n` exactly as it was written.
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# Чат\r\nтекст");
    // The one queued answer is used up, so this save is cancelled, yet its dialog still records
    // the proposed name.
    EXPECT_EQ(save_text("a:b?.md", "x")["value"], nullptr);

    auto shown = desktop_.dialogs->shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].proposed_name, "файл");
    EXPECT_EQ(shown[0].start_folder, dir_.path());
    EXPECT_EQ(shown[0].filter, (std::pair<std::string, std::string>("Markdown", "*.md")));
    EXPECT_EQ(shown[1].proposed_name, "a_b_.md");

    // A regular file stands where the target's parent folder should be, so the write must fail
    // whatever rights the test runs with.
    const fs::path file = dir_.path() / "file";
    std::ofstream(file) << "x";
    desktop_.dialogs->answer({file / "chat.md"});
    auto refused = save_text("chat.md", "x");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("не удалось записать файл: ")) << refused.dump();
}

TEST_F(DialogTest, TheProgramAnswersWhileADialogWaits)
{
    desktop_.dialogs->hold = true;
    auto waiting = desktop_.invoke("pick_files", Json{{"reply", test::FakeDesktop::channel("held")}});
    ASSERT_TRUE(waiting.result);
    // Without this wait the next command could run before the dialog is up, and the test would
    // prove nothing.
    ASSERT_TRUE(desktop_.dialogs->wait_shown(1));
    auto answer = desktop_.invoke("api_events_close", Json{{"messageId", "m"}});
    ASSERT_TRUE(answer.result);
    // `pick_files` has already returned, but its outcome comes later through the reply channel,
    // which stays empty until the dialog is released.
    EXPECT_TRUE(desktop_.channel_texts("held").empty());
    desktop_.dialogs->release();
    ASSERT_TRUE(desktop_.wait_channel("held"));
    EXPECT_EQ(desktop_.channel_texts("held").front(), R"({"ok":true,"value":[]})");
}

}  // namespace
}  // namespace kavra::site
