// The real program with the test front end, on a display (run under xvfb-run; without a
// display every test here is skipped).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/live/live_support.hpp"
#include "support/temp_dir.hpp"
#include "support/version_form.hpp"

namespace kavra::test {
namespace {

class LiveProgramTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!has_display())
            GTEST_SKIP() << "no display: run under xvfb-run -a -s \"-screen 0 1600x1000x24\"";
        std::filesystem::create_directories(home_.path() / ".kavra" / "attachments");
        std::string png = (home_.path() / ".kavra" / "attachments" / "red.png").string();
        ASSERT_EQ(std::system(("convert -size 64x64 xc:'#FF0000' png24:" + png).c_str()), 0);
    }

    TempDir home_;
};

TEST_F(LiveProgramTest, ShowsTheFrontEndThroughTheBridgeAndKeepsLocalStorage)
{
    auto log = home_.path() / "run1.log";
    {
        Program program(KAVRA_FIXTURE_PROGRAM, home_.path(), log);
        ASSERT_TRUE(eventually([&] { return read_all(log).find("app_info ") != std::string::npos; })) << read_all(log);
        std::string text = read_all(log);
        EXPECT_NE(text.find(R"("platform":"linux")"), std::string::npos) << text;
        const std::string version_key = R"("version":")";
        const auto version_at = text.find(version_key);
        ASSERT_NE(version_at, std::string::npos) << text;
        const auto version_from = version_at + version_key.size();
        EXPECT_TRUE(is_dotted_version(text.substr(version_from, text.find('"', version_from) - version_from))) << text;
        EXPECT_NE(text.find("loads 1"), std::string::npos) << text;
        auto agent_at = text.find("userAgent ");
        ASSERT_NE(agent_at, std::string::npos);
        std::string agent = text.substr(agent_at, text.find('\n', agent_at) - agent_at);
        EXPECT_NE(agent.find("Linux"), std::string::npos) << agent;
        EXPECT_EQ(agent.find("Mac"), std::string::npos) << agent;

        // ui_ready reveals the window; the attachment picture is drawn through the asset scheme.
        EXPECT_TRUE(eventually([] { return screen_pixels("#FF0000") >= 64 * 64; })) << screen_pixels("#FF0000");
        // The window carries the program's own icon at every size.
        auto windows = visible_windows(program.pid());
        ASSERT_EQ(windows.size(), 1u);
        std::string icon = command_output("xprop -len 4000000 -id " + windows[0] + " _NET_WM_ICON");
        for (int size : {16, 24, 32, 48, 64, 128, 256}) {
            std::string dimension = std::to_string(size);
            EXPECT_NE(icon.find("Icon (" + dimension + " x " + dimension + ")"), std::string::npos) << size;
        }
        if (const char* shot = std::getenv("KAVRA_SCREENSHOT"))
            std::system((std::string("import -silent -window root ") + shot).c_str());
        EXPECT_EQ(program.stop(), 0) << read_all(log);
    }
    auto again = home_.path() / "run2.log";
    Program program(KAVRA_FIXTURE_PROGRAM, home_.path(), again);
    EXPECT_TRUE(eventually([&] { return read_all(again).find("loads 2") != std::string::npos; })) << read_all(again);
    EXPECT_EQ(program.stop(), 0);
}

// The PDF reader stays out of a start: only its extractor child opens it, and the window is on
// screen without it.
TEST_F(LiveProgramTest, AStartDoesNotMapThePdfReader)
{
    auto log = home_.path() / "start.log";
    Program program(KAVRA_FIXTURE_PROGRAM, home_.path(), log);
    ASSERT_TRUE(eventually([&] { return visible_windows(program.pid()).size() == 1; })) << read_all(log);
    const std::string maps = read_all("/proc/" + std::to_string(program.pid()) + "/maps");
    ASSERT_NE(maps.find("libgtk-3"), std::string::npos);
    EXPECT_EQ(maps.find("libpoppler"), std::string::npos);
    EXPECT_EQ(program.stop(), 0) << read_all(log);
}

TEST_F(LiveProgramTest, AHiddenStartMapsNoWindow)
{
    auto log = home_.path() / "hidden.log";
    Program program(KAVRA_FIXTURE_PROGRAM, home_.path(), log, {"--hidden"});
    // The page runs (and calls ui_ready) while hidden; the fall-back reveal then declines.
    ASSERT_TRUE(eventually([&] { return read_all(log).find("app_info ") != std::string::npos; })) << read_all(log);
    ASSERT_TRUE(eventually([&] { return read_all(log).find("reveal fall-back done") != std::string::npos; }))
        << read_all(log);
    EXPECT_EQ(visible_windows(program.pid()), std::vector<std::string>{});
    EXPECT_EQ(program.stop(), 0) << read_all(log);
}

}  // namespace
}  // namespace kavra::test
