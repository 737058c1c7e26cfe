// The Computer tool through the executor: a scripted desktop that notes when each operation
// enters and leaves, and pauses that are recorded instead of waited.
#include "agent/tools/computer/computer_arm.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <fstream>
#include <iterator>

#include "computer/computer_action.hpp"
#include "tool_call_fixture.hpp"

namespace kavra::agent::test {
namespace {

using std::chrono::milliseconds;
using Script = kavra::test::FakeDesktopService::Script;

const std::string screenshot_first = "Сначала сделай снимок экрана (action screenshot): координаты — в его пикселях.";
const std::string shot_words = "Снимок экрана 1280×800 приложен ниже: координаты действий — в его пикселях.";
const std::string stop_text(computer::user_moved_text);

// Calls of one test share `params.desktop`, so the latest screenshot, the last pointer position
// and the stop carry over from one call to the next.
class ComputerArmTest : public ToolCallFixture {
protected:
    void SetUp() override
    {
        ToolCallFixture::SetUp();
        params.attachments_dir = dir.path() / "attachments";
        std::filesystem::create_directories(params.attachments_dir);
        params.desktop = fakes.desktop->make_control();
    }

    // The arm under test with pauses that only note their length; while `gate` is set they
    // also wait until the test cancels it.
    ComputerArmSetup setup()
    {
        ComputerArmSetup made;
        // The pointers are copied into locals so that the pause captures shared ownership and not
        // `this`.
        auto noted = pauses;
        auto held = gate;
        auto desktop = fakes.desktop;
        auto at = paused_after;
        made.pause = [noted, held, desktop, at](milliseconds pause) -> asio::awaitable<void> {
            noted->push_back(pause);
            // The journal's length places the pause among the desktop operations: 4 means that two
            // of them had entered and left before it began.
            at->push_back(desktop->journal().size());
            if (*held) {
                boost::system::error_code ended;
                // Cancelling the timer completes the wait with an error; `redirect_error` puts it
                // into `ended` instead of throwing, so a cancelled gate lets the pause return
                // normally.
                co_await (*held)->async_wait(asio::redirect_error(asio::use_awaitable, ended));
            }
            // Goes through the executor once even when nothing holds the pause, so that other
            // coroutines get a turn here as they would during a real wait.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        };
        return made;
    }

    // A test passes `run` to act as a second run with its own desktop control.
    ToolOutcome execute(Json input, const RunParams* run = nullptr)
    {
        return execute_directly("Computer", std::move(input), run);
    }

    ToolOutcome screenshot() { return execute(Json{{"action", "screenshot"}}); }

    std::shared_ptr<std::vector<milliseconds>> pauses = std::make_shared<std::vector<milliseconds>>();
    // How many desktop operations had entered or left when each pause began.
    std::shared_ptr<std::vector<std::size_t>> paused_after = std::make_shared<std::vector<std::size_t>>();
    // A pointer to a pointer: the pause built in `setup` shares the outer one, so a test can set
    // or clear the timer after the arm has been made.
    std::shared_ptr<std::shared_ptr<asio::steady_timer>> gate = std::make_shared<std::shared_ptr<asio::steady_timer>>();
    // Must stay below `pauses`, `paused_after` and `gate`: members are initialised in the order of
    // declaration, and `setup()` copies those pointers.
    ScopedToolArm arm{arm_computer, make_computer_arm(setup())};
};

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The demand for a screenshot comes before the check of the action itself: even "nonsense" gets
// this text, as do "type" and "cursor_position", which need no coordinate.
TEST_F(ComputerArmTest, CoordinateActionsWaitForTheFirstScreenshot)
{
    for (const char* action : {"left_click", "cursor_position", "type", "nonsense"}) {
        SCOPED_TRACE(action);
        ToolOutcome outcome = execute(Json{{"action", action}, {"coordinate", {1, 1}}, {"text", "a"}});
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, screenshot_first);
        EXPECT_EQ(outcome.meta, Json({{"action", action}}));
    }
    // The refusals came without a single desktop operation.
    EXPECT_TRUE(fakes.desktop->journal().empty());
}

TEST_F(ComputerArmTest, ScreenshotIsStoredAsAJpegAttachment)
{
    // The spaces and the line break around the name are deliberate: the action must still be
    // recognised, and the meta below carries the trimmed name.
    ToolOutcome outcome = execute(Json{{"action", "  screenshot \n"}});
    EXPECT_FALSE(outcome.is_error);
    EXPECT_EQ(outcome.text, shot_words);
    EXPECT_EQ(outcome.meta.dump(), R"({"action":"screenshot","height":800,"width":1280})");
    ASSERT_TRUE(outcome.attachment);
    EXPECT_EQ(outcome.attachment->name, "screen.jpg");
    EXPECT_EQ(outcome.attachment->mime, "image/jpeg");
    EXPECT_EQ(std::filesystem::path(outcome.attachment->path).parent_path(), params.attachments_dir);
    EXPECT_EQ(file_text(outcome.attachment->path), "jpeg");
    EXPECT_EQ(params.desktop->state().shot, (DesktopControl::ShotSize{1280, 800}));
    // A plain screenshot has nothing to settle, so it takes no pause.
    EXPECT_TRUE(pauses->empty());
}

// No screenshot is taken first: `wait` is free of that demand and ends with a screenshot of its
// own.
TEST_F(ComputerArmTest, WaitIsClampedAndEndsWithAScreenshot)
{
    struct Row {
        const char* name;
        Json input;
        milliseconds pause;
        std::string begins;
    };
    // The duration is in seconds, held between 0 and 10: 30 becomes 10000 ms, -1 becomes 0 and 2.5
    // stays 2500 ms. A missing or non-numeric duration counts as 1 second. The text shows the
    // clamped value, without a fraction when it is whole, so 3.0 reads "3".
    const Row rows[] = {
        {"above ten", Json{{"action", "wait"}, {"duration", 30}}, milliseconds(10000), "Подождал 10 с. "},
        {"absent", Json{{"action", "wait"}}, milliseconds(1000), "Подождал 1 с. "},
        {"a fraction", Json{{"action", "wait"}, {"duration", 2.5}}, milliseconds(2500), "Подождал 2.5 с. "},
        {"negative", Json{{"action", "wait"}, {"duration", -1}}, milliseconds(0), "Подождал 0 с. "},
        {"written as a float", Json{{"action", "wait"}, {"duration", 3.0}}, milliseconds(3000), "Подождал 3 с. "},
        {"a string is no number", Json{{"action", "wait"}, {"duration", "5"}}, milliseconds(1000), "Подождал 1 с. "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The recorder adds up over the rows, so it is emptied for each.
        pauses->clear();
        ToolOutcome outcome = execute(row.input);
        EXPECT_FALSE(outcome.is_error);
        EXPECT_EQ(outcome.text, row.begins + shot_words);
        // Comparing the whole vector also proves that there was exactly one pause, even for a
        // length of 0.
        EXPECT_EQ(*pauses, std::vector<milliseconds>{row.pause});
        EXPECT_EQ(outcome.meta, Json({{"action", "wait"}, {"height", 800}, {"width", 1280}}));
        EXPECT_TRUE(outcome.attachment);
    }
}

TEST_F(ComputerArmTest, ActionIsPerformedThenSettlesThenShowsTheScreen)
{
    // Without this the click below would be refused; it also puts the first two entries into the
    // journal.
    screenshot();
    // The pointer is set to a place other than the click's 10, 20, so the checks below can tell
    // the reported position from the requested one.
    fakes.desktop->set(Script{.shot = {1280, 800}, .screen = {1280, 800}, .pointer = {40, 50}});

    ToolOutcome outcome = execute(Json{{"action", "left_click"}, {"coordinate", {10, 20}}});

    EXPECT_FALSE(outcome.is_error);
    EXPECT_EQ(outcome.text, "Клик в точке 10, 20. " + shot_words);
    EXPECT_EQ(outcome.meta, Json({{"action", "left_click"}, {"height", 800}, {"width", 1280}}));
    EXPECT_TRUE(outcome.attachment);
    // The click is followed by one settling pause of 700 ms; the screenshot before it added none.
    EXPECT_EQ(*pauses, std::vector<milliseconds>{milliseconds(700)});
    const std::vector<std::string> order{"enter capture", "leave capture", "enter perform",
                                         "leave perform", "enter capture", "leave capture"};
    EXPECT_EQ(fakes.desktop->journal(), order);
    // Two entries from the first capture and two from the click make 4 when the pause begins.
    EXPECT_EQ(*paused_after, std::vector<std::size_t>{4});  // between the action and its screenshot

    // The back end gets the parsed action against the latest screenshot and, from the second
    // action on, where the first one left the pointer.
    execute(Json{{"action", "key"}, {"text", "ctrl+c"}});
    const auto performed = fakes.desktop->performed();
    ASSERT_EQ(performed.size(), 2u);
    EXPECT_EQ(performed[0].action.summary, "Клик в точке 10, 20.");
    EXPECT_EQ(performed[0].shot, (DesktopControl::ShotSize{1280, 800}));
    // No action had been performed before the click, so there was no earlier pointer position to
    // hand over.
    EXPECT_FALSE(performed[0].last);
    // The second action gets the position the desktop reported, 40, 50, and not the coordinate the
    // click asked for.
    EXPECT_EQ(performed[1].last, (DesktopControl::ScreenPoint{40, 50}));
    EXPECT_EQ(params.desktop->state().last, (DesktopControl::ScreenPoint{40, 50}));
}

// The first screenshot is needed so that each row reaches its own failure and not the demand for a
// screenshot.
TEST_F(ComputerArmTest, FailuresSayWhatFailed)
{
    screenshot();
    struct Row {
        const char* name;
        Script script;
        Json input;
        std::string text;
    };
    const Json click{{"action", "left_click"}, {"coordinate", {10, 20}}};
    // The prefix "не получилось: " is added only where the error lacks it: "x" gains it, "не
    // получилось: нет X" stays as it is. When the action or wait succeeded and only the capture
    // failed, the text still begins with what was done. The point 1281.5 lies beyond the width of
    // 1280 and is reported with its fraction.
    const Row rows[] = {
        {"action fails", Script{.action_error = "x"}, click, "не получилось: x"},
        {"input layer's own text", Script{.action_error = "не получилось: нет X"}, click, "не получилось: нет X"},
        {"capture fails", Script{.capture_error = "y"}, Json{{"action", "screenshot"}}, "снимок экрана не получился: y"},
        {"capture after an action fails", Script{.capture_error = "y"}, click,
         "Клик в точке 10, 20. снимок экрана не получился: y"},
        {"capture after wait fails", Script{.capture_error = "y"}, Json{{"action", "wait"}, {"duration", 0}},
         "Подождал 0 с. снимок экрана не получился: y"},
        {"parse error", Script{}, Json{{"action", "left_click"}}, "нужно поле «coordinate»: [x, y] в пикселях снимка"},
        {"outside the screenshot", Script{}, Json{{"action", "mouse_move"}, {"coordinate", {1281.5, 0}}},
         "точка [1281.5, 0] за пределами снимка 1280×800"},
        {"pointer fails", Script{.pointer_error = "не получилось: курсор"}, Json{{"action", "cursor_position"}},
         "не получилось: курсор"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row installs its whole script, so no error set by an earlier row remains.
        fakes.desktop->set(row.script);
        ToolOutcome outcome = execute(row.input);
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, row.text);
        EXPECT_FALSE(outcome.attachment);
        // The meta holds the action alone: without a screenshot there is no width or height to
        // report.
        EXPECT_EQ(outcome.meta, Json({{"action", row.input["action"]}}));
        // A failed action leaves no pointer behind; no failure but the stop text stops control.
        if (row.script.action_error) {
            EXPECT_FALSE(params.desktop->state().last);
        }
    }
    EXPECT_FALSE(params.desktop->state().stopped);
}

TEST_F(ComputerArmTest, CursorPositionIsInScreenshotPixels)
{
    screenshot();
    // The screen is twice the screenshot in both directions, so the pointer is scaled down: 1000 ×
    // 1280 / 2560 = 500 and 500 × 800 / 1600 = 250.
    fakes.desktop->set(Script{.shot = {1280, 800}, .screen = {2560, 1600}, .pointer = {1000, 500}});
    ToolOutcome outcome = execute(Json{{"action", "cursor_position"}});
    EXPECT_FALSE(outcome.is_error);
    EXPECT_EQ(outcome.text, "Курсор в точке [500, 250] снимка 1280×800.");
    EXPECT_EQ(outcome.meta, Json({{"action", "cursor_position"}, {"x", 500}, {"y", 250}}));
    EXPECT_FALSE(outcome.attachment);

    // A screen that reports no width counts as one pixel wide; nothing is clamped.
    fakes.desktop->set(Script{.shot = {1280, 800}, .screen = {0, 1600}, .pointer = {3, 1601}});
    // With the width taken as 1, x is 3 × 1280 / 1 = 3840, far outside the screenshot. For y, 1601
    // × 800 / 1600 = 800.5, which rounds to 801.
    EXPECT_EQ(execute(Json{{"action", "cursor_position"}}).text, "Курсор в точке [3840, 801] снимка 1280×800.");
}

TEST_F(ComputerArmTest, UserMovingTheMouseStopsEveryLaterCall)
{
    screenshot();
    // This exact text is what sets the stop; the other action errors in these tests leave control
    // running.
    fakes.desktop->set(Script{.action_error = stop_text});
    ToolOutcome stopped = execute(Json{{"action", "left_click"}, {"coordinate", {1, 1}}});
    EXPECT_TRUE(stopped.is_error);
    EXPECT_EQ(stopped.text, stop_text);
    EXPECT_TRUE(params.desktop->state().stopped);

    // The desktop works again from here on, so the refusals below can come only from the stop kept
    // in the control.
    fakes.desktop->set(Script{});
    const auto before = fakes.desktop->journal().size();
    // Includes "screenshot" and "wait", which are allowed before a first screenshot but not after
    // a stop.
    for (const char* action : {"screenshot", "wait", "cursor_position", "left_click"}) {
        SCOPED_TRACE(action);
        ToolOutcome outcome = execute(Json{{"action", action}, {"coordinate", {1, 1}}});
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, stop_text);
        EXPECT_EQ(outcome.meta, Json({{"action", action}}));
    }
    EXPECT_EQ(fakes.desktop->journal().size(), before);
    // The failed click never reached its settling pause, and the refused wait did not begin one.
    EXPECT_TRUE(pauses->empty());

    // Another run keeps its own control.
    RunParams other = params;
    // The new control comes from the same desktop, which shows that the stop belongs to the
    // control and not to the desktop.
    other.desktop = fakes.desktop->make_control();
    EXPECT_EQ(execute(Json{{"action", "screenshot"}}, &other).text, shot_words);
}

TEST_F(ComputerArmTest, ActionsOfTwoRunsNeverOverlap)
{
    RunParams other = params;
    other.desktop = fakes.desktop->make_control();
    const std::vector<Json> steps{Json{{"action", "screenshot"}}, Json{{"action", "left_click"}, {"coordinate", {5, 5}}},
                                  Json{{"action", "wait"}, {"duration", 0.5}}, Json{{"action", "cursor_position"}},
                                  Json{{"action", "scroll"}, {"coordinate", {9, 9}}}};
    int finished = 0;
    // The coroutines refer to this lambda's captures and to the run's parameters, so both must
    // outlive them; `io.run()` below returns only after they have finished. The id is taken by
    // value and so lives in the coroutine's own frame.
    auto run = [&](const RunParams& run_params, std::string id) -> asio::awaitable<void> {
        for (const Json& input : steps) {
            // The call and its context are locals of the coroutine, so they stay alive while the
            // tool is awaited.
            ToolCall call{id, "Computer", input};
            ToolCallContext context{run_params, host, state, allow, mcp_tools};
            auto executing = execute_tool(context, call);
            ToolOutcome outcome = co_await std::move(executing);
            EXPECT_FALSE(outcome.is_error) << outcome.text;
        }
        ++finished;
    };
    asio::co_spawn(io, run(params, "a"), asio::detached);
    asio::co_spawn(io, run(other, "b"), asio::detached);
    // An `io_context` that has run out of work stays stopped, and `run` would return at once
    // without this.
    io.restart();
    io.run();

    EXPECT_EQ(finished, 2);
    // Both runs use one desktop and yield to each other in their pauses, so without mutual
    // exclusion their operations could interleave.
    EXPECT_EQ(fakes.desktop->most_at_once(), 1);
    const auto journal = fakes.desktop->journal();
    // Per run: one capture for the screenshot, two operations for the click, one capture for the
    // wait, one pointer query and two operations for the scroll, which makes 7. With enter and
    // leave for both runs that is 28 entries.
    ASSERT_EQ(journal.size(), 2u * 7u * 2u);  // two runs, seven operations, enter and leave
    // Each "enter" must be followed directly by the "leave" of the same operation. `substr(6)`
    // drops "enter ", so "enter capture" asks for "leave capture" next.
    for (std::size_t i = 0; i + 1 < journal.size(); i += 2) {
        EXPECT_TRUE(journal[i].starts_with("enter ")) << i;
        EXPECT_EQ(journal[i + 1], "leave " + journal[i].substr(6)) << i;
    }
}

TEST_F(ComputerArmTest, StoppedRunWaitingForTheDesktopLeavesItToOthers)
{
    screenshot();
    RunParams other = params;
    other.desktop = fakes.desktop->make_control();
    // The first run holds the desktop through a long wait; the second queues behind it and is
    // stopped there; the first then finishes and a later call still gets the desktop at once.
    *gate = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    std::optional<ToolOutcome> first;
    ToolCall wait_call{"a", "Computer", Json{{"action", "wait"}, {"duration", 2}}};
    ToolCallContext first_context{params, host, state, allow, mcp_tools};
    // The coroutine uses the call and the context declared above, so they must stay in scope until
    // it has ended.
    asio::co_spawn(io, execute_tool(first_context, wait_call),
                   [&](std::exception_ptr, ToolOutcome outcome) { first = std::move(outcome); });
    io.restart();
    // `poll` runs what is ready and returns; `run` would block here, as the gate's timer never
    // expires by itself.
    io.poll();
    // The one pause shows that the first run has got as far as its wait and is held there.
    ASSERT_EQ(pauses->size(), 1u);

    asio::cancellation_signal stop;
    bool second_ended = false;
    std::exception_ptr second_failure;
    ToolCall shot_call{"b", "Computer", Json{{"action", "screenshot"}}};
    ToolCallContext second_context{other, host, state, allow, mcp_tools};
    // `co_spawn` takes its cancellation from the slot bound to the completion handler, so `stop`
    // reaches the whole second call.
    asio::co_spawn(io, execute_tool(second_context, shot_call),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, ToolOutcome) {
                       second_failure = e;
                       second_ended = true;
                   }));
    io.restart();
    io.poll();
    // Nothing holds up a screenshot by itself, so a call still unfinished here is queued behind
    // the first run.
    EXPECT_FALSE(second_ended);
    // Coroutines started with `co_spawn` react to terminal cancellation by default, so this type
    // needs no further setup.
    stop.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    EXPECT_TRUE(second_ended);
    // A stopped call ends with an exception and not with an error outcome.
    EXPECT_TRUE(second_failure);
    // Stopping the second run must not release or end the first, which is still in its pause.
    EXPECT_FALSE(first);

    (*gate)->cancel();
    io.restart();
    // With the gate cancelled nothing waits for ever any more, so `run` can be used and returns
    // once the first call has finished.
    io.run();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "Подождал 2 с. " + shot_words);
    gate->reset();
    // Had the stopped call kept its place in the queue, this call would never get the desktop.
    EXPECT_EQ(execute(Json{{"action", "screenshot"}}, &other).text, shot_words);
}

}  // namespace
}  // namespace kavra::agent::test
