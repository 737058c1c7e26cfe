// Desktop actions over a recording session: where points land on the screen, and what is let
// go of when the input layer fails halfway.
#include "computer/desktop_actions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kavra::computer {
namespace {

using platform::KeyName;
using platform::PointerButton;
using platform::ScreenPos;

// Notes every input as text ("move 10,20", "+Control", "-b1", "char Ж") and fails the input
// whose note equals `fail_on`, with `fail_text`.
class RecordingSession final : public platform::DesktopSession {
public:
    // Attempts in the order they were made, failed ones included.
    std::vector<std::string> notes;
    std::string fail_on;
    std::string fail_text = "сбой ввода";
    ScreenPos at{0, 0};
    platform::ScreenSize size{2560, 1600};

    platform::ScreenSize screen() const override { return size; }
    Result<platform::ScreenImage> capture() override { return Error("нет"); }
    Result<ScreenPos> pointer() override { return at; }
    Result<void> move_pointer(ScreenPos to) override
    {
        // The position changes only after the note succeeded, so a failed move leaves pointer()
        // reporting the old place, as a real pointer would.
        auto noted = note("move " + std::to_string(to.x) + "," + std::to_string(to.y));
        if (noted)
            at = to;
        return noted;
    }
    Result<void> button(PointerButton which, bool down) override
    {
        // Buttons are numbered from 1 in the notes: the enumerator with value 0 gives "b1" and the
        // one with value 4 gives "b5".
        return note(std::string(down ? "+" : "-") + "b" + std::to_string(static_cast<int>(which) + 1));
    }
    Result<void> key(KeyName which, bool down) override
    {
        // Looked up by enumerator value, so the names must stay in the order of KeyName. A key
        // past the sixth is noted by its number, as in "key6".
        const char* names[] = {"Control", "Alt", "Shift", "Meta", "Return", "Tab"};
        const auto index = static_cast<std::size_t>(which);
        return note(std::string(down ? "+" : "-") + (index < 6 ? names[index] : "key" + std::to_string(index)));
    }
    Result<void> latin_key(char c, bool down) override { return note(std::string(down ? "+" : "-") + c); }
    Result<void> character(char32_t c) override { return note("char " + std::to_string(static_cast<unsigned>(c))); }
    Result<void> type_line(std::u32string_view text) override
    {
        // A character outside ASCII becomes one "?", which keeps one byte per character in the
        // note.
        std::string line;
        for (char32_t c : text)
            line += c < 0x80 ? std::string(1, static_cast<char>(c)) : "?";
        return note("line " + line);
    }

private:
    Result<void> note(std::string what)
    {
        // Compared before the text is moved away. The note is stored even when it is the one to
        // fail, so the last entry of a failed action shows what it was trying.
        const bool fail = what == fail_on;
        notes.push_back(std::move(what));
        if (fail)
            return Error(fail_text);
        return {};
    }
};

ActionPauses no_pauses()
{
    ActionPauses pauses;
    // The sleep does nothing, so actions run through their pauses without waiting.
    pauses.sleep = [](std::chrono::milliseconds) {};
    return pauses;
}

ComputerAction parsed(const std::string& action, Json input)
{
    // Points are parsed against a 1280×800 screenshot, the same size the tests pass to
    // perform_action. A refused action marks the test as failed and yields an empty action, so the
    // error is never dereferenced.
    auto result = parse_computer_action(action, input, 1280, 800);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? *result : ComputerAction{};
}

TEST(DesktopActions, ScreenshotPointsMapOntoTheScreen)
{
    struct Row {
        double at;
        std::uint32_t shot, screen;
        std::int32_t expected;
    };
    // The rule under test is at × screen / shot, rounded, then kept within 0 and screen − 1. For
    // 683 that is 683 × 1366 / 1280 = 728.9, so 729; for 1280 it is 2560, one past the end, so
    // 2559. NaN has no place on the axis and gives 0.
    const Row rows[] = {
        {639.5, 1280, 2560, 1279},  // 1279 exactly
        {1279, 1280, 2560, 2558},
        {1280, 1280, 2560, 2559},   // the far edge pulled onto the last pixel
        {0, 0, 2560, 0},            // a shot of no width counts as 1
        {std::numeric_limits<double>::quiet_NaN(), 1280, 2560, 0},
        {1e300, 1280, 2560, 2559},  // saturated, then clamped
        {-5, 1280, 2560, 0},
        {10, 1280, 1, 0},
        {683, 1280, 1366, 729},     // 728.9 rounds up
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.at) + " of " + std::to_string(row.shot));
        EXPECT_EQ(screen_axis(row.at, row.shot, row.screen), row.expected);
    }
}

TEST(DesktopActions, PrimaryOutputOffsetsTheScreen)
{
    const platform::OutputRect outputs[] = {{0, 0, 1920, 1080, false}, {1920, 0, 2560, 1440, true}};
    // The second output is the primary one and starts 1920 pixels to the right, so root
    // coordinates differ from screen coordinates by that much.
    const platform::ScreenRect screen = platform::primary_screen(outputs, {4480, 1440});
    EXPECT_EQ(screen, (platform::ScreenRect{1920, 0, 2560, 1440}));
    const ScreenPos at = screen_point(Point{0, 0}, PictureSize{1280, 720}, {screen.width, screen.height});
    EXPECT_EQ(platform::to_root(screen, at), (ScreenPos{1920, 0}));
    // The far corner scales to 2560, 1440, is pulled back to 2559, 1439, and the offset then gives
    // 1920 + 2559 = 4479.
    EXPECT_EQ(platform::to_root(screen, screen_point(Point{1280, 720}, PictureSize{1280, 720}, {2560, 1440})),
              (ScreenPos{4479, 1439}));

    // No primary output, or one without a size: the whole root window.
    const platform::OutputRect unmarked[] = {{100, 0, 800, 600, false}, {0, 0, 0, 0, true}};
    EXPECT_EQ(platform::primary_screen(unmarked, {1600, 1000}), (platform::ScreenRect{0, 0, 1600, 1000}));
    EXPECT_EQ(platform::primary_screen({}, {1600, 1000}), (platform::ScreenRect{0, 0, 1600, 1000}));
}

TEST(DesktopActions, FailuresStillLetGoOfWhatIsHeld)
{
    struct Row {
        const char* name;
        std::string action;
        Json input;
        std::string fail_on;
        std::vector<std::string> notes;
    };
    // The point 10, 10 of the screenshot is 20, 20 on the 2560×1600 screen of the session. In the
    // first row the button press itself fails, so no "-b1" follows it, while the modifiers pressed
    // before it are released.
    const Row rows[] = {
        {"click fails: the modifiers come up in reverse", "left_click",
         Json{{"coordinate", {10, 10}}, {"text", "ctrl+shift"}}, "+b1",
         {"move 20,20", "+Control", "+Shift", "+b1", "-Shift", "-Control"}},
        {"a modifier fails: pressing stops there", "left_click", Json{{"coordinate", {10, 10}}, {"text", "ctrl+shift"}},
         "+Shift", {"move 20,20", "+Control", "+Shift"}},
        {"the wheel fails: horizontal is not tried", "scroll", Json{{"coordinate", {10, 10}}, {"text", "alt"}},
         "+b5", {"move 20,20", "+Alt", "+b5", "-Alt"}},
        {"a chord's key fails: later chords are not pressed", "key", Json{{"text", "ctrl+a b"}}, "+A",
         {"+Control", "+A", "-Control"}},
        {"a line fails: later lines are not typed", "type", Json{{"text", "one\r\ntwo\nthree"}}, "line two",
         {"line one", "+Return", "-Return", "line two"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingSession session;
        session.fail_on = row.fail_on;
        // No remembered pointer position is passed, so the check for a user's movement has nothing
        // to compare with and cannot end the action early.
        auto done = perform_action(session, parsed(row.action, row.input), PictureSize{1280, 800}, std::nullopt,
                                   no_pauses());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, "не получилось: сбой ввода");
        // The whole list is compared, so a row fails on a missing release and equally on an input
        // sent after the failure that should have ended the action.
        EXPECT_EQ(session.notes, row.notes);
    }
}

// A line whose arrival the window could not confirm was typed all the same: the lines after it
// go out too, and the action reports the doubt instead of success.
TEST(DesktopActions, UnconfirmedLineStillTypesTheRestAndIsReported)
{
    RecordingSession session;
    session.fail_on = "line two";
    // The session fails at the same line as in the row "a line fails" above; just the error text
    // differs. That text alone decides whether "three" is still typed.
    session.fail_text = std::string(platform::typing_unconfirmed_text);
    auto done = perform_action(session, parsed("type", Json{{"text", "one\ntwo\nthree"}}), PictureSize{1280, 800},
                               std::nullopt, no_pauses());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "не получилось: " + std::string(platform::typing_unconfirmed_text));
    EXPECT_EQ(session.notes,
              (std::vector<std::string>{"line one", "+Return", "-Return", "line two", "+Return", "-Return", "line three"}));
}

TEST(DesktopActions, PointerMovedByTheUserStopsBeforeAnyInput)
{
    struct Row {
        ScreenPos now;
        bool stops;
    };
    // Offsets from 100, 100 are judged on each axis apart: 24 on both passes, although the
    // straight distance is about 34, and 25 on one axis stops.
    const Row rows[] = {{{124, 124}, false}, {{76, 76}, false}, {{125, 100}, true}, {{100, 75}, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.now.x) + "," + std::to_string(row.now.y));
        RecordingSession session;
        // This is where the pointer is found now; the 100, 100 passed below is where the agent is
        // taken to have left it.
        session.at = row.now;
        auto done = perform_action(session, parsed("mouse_move", Json{{"coordinate", {5, 5}}}), PictureSize{1280, 800},
                                   ScreenPos{100, 100}, no_pauses());
        if (row.stops) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message, user_moved_text);
            // Not even the move was tried: the check comes before the first input.
            EXPECT_TRUE(session.notes.empty());
        } else {
            ASSERT_TRUE(done);
            // The result is the final pointer place in screen pixels, 5 × 2560 / 1280 = 10, not in
            // screenshot pixels.
            EXPECT_EQ(*done, (ScreenPos{10, 10}));
        }
    }
}

}  // namespace
}  // namespace kavra::computer
