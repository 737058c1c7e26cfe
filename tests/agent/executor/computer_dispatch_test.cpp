// The Computer tool as the program runs it: agent_start through the real dispatcher with
// vision on and computer use allowed, a scripted model calling the tool, and the real arm
// over the scripted desktop.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <map>

#include "agent/tools/computer/computer_arm.hpp"
#include "agent/tools/executor.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;
namespace asio = boost::asio;

// Shared ending of the screenshot and click answers. Its 1280×800 is the size that the results
// also carry in their metadata as width and height.
const std::string shot_words = "Снимок экрана 1280×800 приложен ниже: координаты действий — в его пикселях.";

// Each pause the arm asks for is noted and then ends at once, so a test can check its length
// without waiting. The vector is captured by shared pointer, which keeps it alive as long as the
// arm holds the lambda.
ComputerArmSetup instant_pauses(std::shared_ptr<std::vector<std::chrono::milliseconds>> noted)
{
    ComputerArmSetup setup;
    setup.pause = [noted](std::chrono::milliseconds pause) -> asio::awaitable<void> {
        noted->push_back(pause);
        // Posting to the current executor still suspends the coroutine once, so the arm goes
        // through a real suspension point.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    };
    return setup;
}

class ComputerDispatchTest : public kavra::test::AgentDispatchTest {
protected:
    ComputerDispatchTest()
    {
        AppSettings settings;
        settings.computer_use = true;
        fakes.settings->set(settings);
        install(loop_seams());
    }

    // Results are keyed by the call's id, so the checks don't depend on block order. Should an id
    // repeat, the later block wins.
    std::map<std::string, Json> tool_results()
    {
        std::map<std::string, Json> results;
        for (const Json& block : answer().blocks)
            if (block.value("type", "") == "tool_result")
                results[block.value("tool_use_id", "")] = block;
        return results;
    }

    // Must stay above the arm: members are initialised in declaration order, and the arm's
    // initialiser copies this pointer.
    std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses =
        std::make_shared<std::vector<std::chrono::milliseconds>>();
    ScopedToolArm arm{arm_computer, make_computer_arm(instant_pauses(pauses))};
};

TEST_F(ComputerDispatchTest, ScreenshotAndClickReachTheChatWithTheirPictures)
{
    // The first click comes before any picture, so its coordinates refer to nothing and it is
    // refused. The same action succeeds as t2 because t1 has taken a screenshot in between.
    fakes.model->add_turn({ToolUse{"t0", "Computer", Json{{"action", "left_click"}, {"coordinate", {1, 1}}}},
                           ToolUse{"t1", "Computer", Json{{"action", "screenshot"}}},
                           ToolUse{"t2", "Computer", Json{{"action", "left_click"}, {"coordinate", {10, 20}}}},
                           Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
    ASSERT_TRUE(start("p", Json{{"mode", "bypass"}, {"vision", true}}).ok());
    ASSERT_TRUE(wait_for("end"));

    const auto results = tool_results();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results.at("t0").value("content", ""),
              "Сначала сделай снимок экрана (action screenshot): координаты — в его пикселях.");
    EXPECT_TRUE(results.at("t0").value("is_error", false));

    const Json& shot = results.at("t1");
    EXPECT_EQ(shot.value("content", ""), shot_words);
    EXPECT_EQ(shot.value("meta", Json()), Json({{"action", "screenshot"}, {"height", 800}, {"width", 1280}}));
    ASSERT_TRUE(shot.contains("image"));
    EXPECT_EQ(shot["image"].value("name", ""), "screen.jpg");
    EXPECT_EQ(shot["image"].value("mime", ""), "image/jpeg");
    const std::filesystem::path stored(shot["image"].value("path", ""));
    EXPECT_EQ(stored.parent_path(), store().attachments_dir());
    EXPECT_TRUE(std::filesystem::is_regular_file(stored));

    const Json& click = results.at("t2");
    EXPECT_EQ(click.value("content", ""), "Клик в точке 10, 20. " + shot_words);
    EXPECT_EQ(click.value("meta", Json()), Json({{"action", "left_click"}, {"height", 800}, {"width", 1280}}));
    EXPECT_TRUE(click.contains("image"));

    // One desktop serves all three calls. The refused t0 performs nothing and the screenshot
    // doesn't count as a performed action, which leaves the click of t2; a single 700 ms pause is
    // noted for the whole turn.
    EXPECT_EQ(fakes.desktop->made.load(), 1);
    EXPECT_EQ(fakes.desktop->performed().size(), 1u);
    EXPECT_EQ(*pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(700)});
    EXPECT_EQ(answer().status, "done");
}

}  // namespace
}  // namespace kavra::agent
