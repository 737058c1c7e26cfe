// Computer use on a real X server: the Computer tool's arm with the X11 back end, acting on an
// Xvfb screen of 2560×1600 that a probe window covers and logs; xdotool plays the user.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "agent/executor/tool_call_fixture.hpp"
#include "agent/runtime/agent_services.hpp"
#include "agent/tools/computer/computer_arm.hpp"
#include "agent/tools/computer/desktop_control.hpp"
#include "agent/tools/files/picture_file.hpp"
#include "computer/computer_action.hpp"
#include "core/text.hpp"
#include "platform/desktop_input.hpp"
#include "support/app_harness.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "x_input_state.hpp"
#include "x_screen.hpp"

namespace kavra::agent::test {
namespace {

using kavra::test::XProbe;
using kavra::test::XScreen;

// Actions append these words to their own result, so the click and drag tests rely on them too.
// They must match the tool's text exactly.
const std::string shot_words = "Снимок экрана 1280×800 приложен ниже: координаты действий — в его пикселях.";
const std::string stop_text(computer::user_moved_text);

Timing short_timing()
{
    // Starts from the defaults so that limits not named here keep their usual values; just the
    // pauses between inputs shrink to a millisecond.
    Timing timing = Timing::defaults();
    timing.computer_settle = std::chrono::milliseconds(1);
    timing.computer_click_pause = std::chrono::milliseconds(1);
    timing.computer_drag_start_pause = std::chrono::milliseconds(1);
    timing.computer_drag_hold_pause = std::chrono::milliseconds(1);
    timing.computer_drag_step_pause = std::chrono::milliseconds(1);
    timing.computer_line_pause = std::chrono::milliseconds(1);
    timing.computer_chord_pause = std::chrono::milliseconds(1);
    return timing;
}

ComputerArmSetup quick_arm()
{
    ComputerArmSetup setup;
    setup.timing = short_timing();
    // The arm waits through this coroutine, which finishes at once. The service gets short_timing
    // separately, because its pauses do not go through this setup.
    setup.pause = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
    return setup;
}

// A session whose n-th pointer move fails: the fault the drag must survive.
class MoveFaultSession final : public platform::DesktopSession {
public:
    MoveFaultSession(std::unique_ptr<platform::DesktopSession> real, int fail_at) : real_(std::move(real)), fail_at_(fail_at)
    {
    }
    platform::ScreenSize screen() const override { return real_->screen(); }
    Result<platform::ScreenImage> capture() override { return real_->capture(); }
    Result<platform::ScreenPos> pointer() override { return real_->pointer(); }
    Result<void> move_pointer(platform::ScreenPos to) override
    {
        // Counted from 1 and compared for equality, so exactly one move fails and later ones pass
        // through again. The failed move never reaches the real session, so the pointer stays
        // where the previous one put it.
        if (++moves_ == fail_at_)
            return Error("указатель не сдвинулся");
        return real_->move_pointer(to);
    }
    Result<void> button(platform::PointerButton which, bool down) override { return real_->button(which, down); }
    Result<void> key(platform::KeyName which, bool down) override { return real_->key(which, down); }
    Result<void> latin_key(char c, bool down) override { return real_->latin_key(c, down); }
    Result<void> character(char32_t c) override { return real_->character(c); }
    Result<void> type_line(std::u32string_view text) override { return real_->type_line(text); }

private:
    // Owned here, so the real session closes together with its wrapper.
    std::unique_ptr<platform::DesktopSession> real_;
    int fail_at_;
    int moves_ = 0;
};

// Hands out the real back end's sessions untouched until a test sets fail_at_move; from then on
// each newly opened session is wrapped in one that fails at that move.
class FaultyDesktop final : public platform::DesktopBackend {
public:
    explicit FaultyDesktop(std::shared_ptr<platform::DesktopBackend> real) : real_(std::move(real)) {}
    bool supported() override { return real_->supported(); }
    Result<std::unique_ptr<platform::DesktopSession>> open() override
    {
        auto session = real_->open();
        // A failed open is passed on as it is, so a wrapper always has a real session behind it.
        if (!session || fail_at_move == 0)
            return session;
        return std::unique_ptr<platform::DesktopSession>(
            std::make_unique<MoveFaultSession>(std::move(*session), fail_at_move));
    }
    // Read when a session opens, so a change does not affect one already open. Zero means no
    // fault. The count of moves belongs to the session and starts anew with each.
    int fail_at_move = 0;

private:
    std::shared_ptr<platform::DesktopBackend> real_;
};

// Keys and buttons in the order the probe saw them: "+Control_L", "-b1"; a key by its text
// when it types one, else by its keysym's name.
std::vector<std::string> presses(const std::vector<Json>& events)
{
    std::vector<std::string> out;
    for (const Json& e : events) {
        // Motion events may carry no "down" at all, so a missing one reads as false instead of
        // throwing.
        const std::string sign = e.value("down", false) ? "+" : "-";
        if (e["type"] == "key") {
            const std::string text = e["text"].get<std::string>();
            out.push_back(sign + (text.empty() ? e["keysym"].get<std::string>() : text));
        } else if (e["type"] == "button") {
            out.push_back(sign + "b" + std::to_string(e["button"].get<int>()));
        }
    }
    return out;
}

// The text typed: the texts of the keys pressed, a key without text as {keysym}.
std::string typed(const std::vector<Json>& events)
{
    std::string out;
    // Releases are skipped, so each key counts once. A modifier pressed for a capital would show
    // up as {Shift_L}; texts compared with this result therefore also prove that no such key was
    // seen.
    for (const Json& e : events)
        if (e["type"] == "key" && e["down"] == true) {
            const std::string text = e["text"].get<std::string>();
            out += text.empty() ? "{" + e["keysym"].get<std::string>() + "}" : text;
        }
    return out;
}

std::size_t count_of(const std::vector<Json>& events, const std::string& type, bool down)
{
    std::size_t n = 0;
    for (const Json& e : events)
        if (e["type"] == type && e.value("down", false) == down)
            ++n;
    return n;
}

// Waits until the probe has seen `downs` presses of that type and as many releases.
std::function<bool(const std::vector<Json>&)> released(const std::string& type, std::size_t downs)
{
    // Waiting for the releases as well keeps a list from being read halfway through a press. The
    // test is "at least", so surplus events also end the wait and are then caught by the
    // comparison in the caller.
    return [type, downs](const std::vector<Json>& events) {
        return count_of(events, type, true) >= downs && count_of(events, type, false) >= downs;
    };
}

bool moved_to(const std::vector<Json>& events, int x, int y)
{
    // Matches an exact point, so it suits a place where a move ended, not one that it merely
    // passed near.
    for (const Json& e : events)
        if (e["type"] == "motion" && e["x"] == x && e["y"] == y)
            return true;
    return false;
}

// Moves the pointer through the X server without the tool's knowledge, which is what a user's hand
// looks like to it. A failed assertion here ends just this helper; the calling test goes on.
void user_runs(std::vector<std::string> args)
{
    kavra::test::TempDir scratch;
    args.insert(args.begin(), "xdotool");
    auto ran = kavra::test::run_program(args, scratch.path());
    ASSERT_EQ(ran.status, 0) << ran.output;
}

// The window the probe plays: a toolkit window that answers pings, or a plain X client that
// does not and that falls behind fast typing, as a terminal does.
enum class ProbeWindow { answers_pings, silent_and_slow };

// One Xvfb screen of Width × Height per suite, covered by the probe.
template<int Width, int Height, ProbeWindow Window = ProbeWindow::answers_pings>
class DesktopLive : public ToolCallFixture {
protected:
    // The screen and the probe are costly to start, so one pair serves the whole suite. Without a
    // screen probe_ stays null, and that is what SetUp goes by when it skips.
    static void SetUpTestSuite()
    {
        screen_ = XScreen::start(std::to_string(Width) + "x" + std::to_string(Height)).release();
        if (!screen_)
            return;
        // Set before the probe and before any fixture is constructed, so the back end made for
        // each test finds this screen and not the developer's.
        display_ = new kavra::test::ScopedEnv("DISPLAY", screen_->display());
        folder_ = new kavra::test::TempDir;
        std::vector<std::string> options;
        if (Window == ProbeWindow::silent_and_slow)
            options = {"--no-ping", "--slow"};
        probe_ = XProbe::start(screen_->display(), folder_->path(), options).release();
    }
    static void TearDownTestSuite()
    {
        // Taken down in reverse order of creation: the probe goes before its folder and its
        // screen, and DISPLAY is restored before the server it names ends.
        delete probe_;
        delete folder_;
        delete display_;
        delete screen_;
        probe_ = nullptr;
        folder_ = nullptr;
        display_ = nullptr;
        screen_ = nullptr;
    }

    void SetUp() override
    {
        // The probe is missing when its screen or the probe itself did not start. Skipping is
        // decided before anything else is set up.
        if (!probe_ || !kavra::test::have_program("xdotool"))
            GTEST_SKIP() << "нет Xvfb или xdotool";
        ToolCallFixture::SetUp();
        params.attachments_dir = dir.path() / "attachments";
        std::filesystem::create_directories(params.attachments_dir);
        // The service gets the wrapped back end, so a test can switch a fault on later through the
        // faulty member without building a new service.
        service = make_desktop_service(faulty, runtime, short_timing());
        params.desktop = service->make_control();
        ASSERT_TRUE(params.desktop);
        // The probe is shared by the suite, so events left by earlier tests have to be cut off
        // here or they would count in this one.
        probe_->mark();
    }

    void TearDown() override
    {
        // TearDown runs after a skipped SetUp too, and then there may be no server to ask.
        if (!probe_)
            return;
        // Nothing an action pressed stays down.
        const auto held = kavra::test::held_input();
        // Checked first because empty lists prove nothing if the server could not be asked.
        EXPECT_TRUE(held.reachable);
        EXPECT_TRUE(held.keys.empty()) << held.keys.size() << " keys down";
        EXPECT_EQ(held.buttons, 0u);
    }

    // Runs one call of the tool. What calls share, such as the last screenshot, the last pointer
    // place and the stop, lives in params.desktop, so the calls of one test form one run.
    ToolOutcome act(Json input) { return execute_directly("Computer", std::move(input)); }
    ToolOutcome screenshot() { return act(Json{{"action", "screenshot"}}); }
    // A fresh run's control: no screenshot, no pointer, not stopped.
    void new_run() { params.desktop = service->make_control(); }

    // Static, since they outlive the fixture objects, of which there is a new one per test. Each
    // instantiation of the template has its own set, and so its own screen.
    static inline XScreen* screen_ = nullptr;
    static inline kavra::test::ScopedEnv* display_ = nullptr;
    static inline kavra::test::TempDir* folder_ = nullptr;
    static inline XProbe* probe_ = nullptr;

    XProbe& probe() { return *probe_; }

    // Created with the fixture, by which time SetUpTestSuite has pointed DISPLAY at the suite's
    // screen.
    std::shared_ptr<FaultyDesktop> faulty = std::make_shared<FaultyDesktop>(platform::make_desktop_backend());
    std::shared_ptr<DesktopService> service;
    ScopedToolArm arm{arm_computer, make_computer_arm(quick_arm())};
};

// A screen twice the screenshot's size, for where points land.
using DesktopLiveTest = DesktopLive<2560, 1600>;
// A screen of the screenshot's own size, for the input itself: its screenshots skip the
// resampling, which is most of a screenshot's time in the checked build.
using DesktopInputTest = DesktopLive<1280, 800>;
// The same screen under a window that never says it has caught up.
using SilentWindowTest = DesktopLive<1280, 800, ProbeWindow::silent_and_slow>;

TEST_F(DesktopLiveTest, ScreenshotShowsTheScreenFittedForTheModel)
{
    // The screen is 2560×1600, so the picture has to be halved to fit, and the outcome and the
    // file must agree on 1280×800.
    ToolOutcome outcome = screenshot();
    ASSERT_FALSE(outcome.is_error) << outcome.text;
    EXPECT_EQ(outcome.text, shot_words);
    EXPECT_EQ(outcome.meta, Json({{"action", "screenshot"}, {"height", 800}, {"width", 1280}}));
    ASSERT_TRUE(outcome.attachment);
    EXPECT_EQ(outcome.attachment->name, "screen.jpg");
    std::ifstream in(outcome.attachment->path, std::ios::binary);
    const std::string jpeg((std::istreambuf_iterator<char>(in)), {});
    auto picture = decode_picture(jpeg);
    ASSERT_TRUE(picture) << picture.error().message;
    ASSERT_EQ(picture->width, 1280u);
    ASSERT_EQ(picture->height, 800u);
    struct Quadrant {
        std::uint32_t x, y;
        int r, g, b;
    };
    // The probe paints each quarter of the screen in one colour. The points are the centres of the
    // quarters, 1280 / 4 = 320 and 800 / 4 = 200, well away from the edges where resampling blends
    // neighbours.
    const Quadrant quadrants[] = {{320, 200, 255, 0, 0}, {960, 200, 0, 255, 0}, {320, 600, 0, 0, 255},
                                  {960, 600, 255, 255, 0}};
    for (const Quadrant& q : quadrants) {
        SCOPED_TRACE(std::to_string(q.x) + "," + std::to_string(q.y));
        const std::size_t at = (static_cast<std::size_t>(q.y) * picture->width + q.x) * picture->channels;
        // JPEG is lossy, so a channel may be off by up to 24; the colours are far enough apart to
        // stay distinct.
        EXPECT_NEAR(picture->pixels[at], q.r, 24);
        EXPECT_NEAR(picture->pixels[at + 1], q.g, 24);
        EXPECT_NEAR(picture->pixels[at + 2], q.b, 24);
    }
}

TEST_F(DesktopLiveTest, ClicksLandOnTheMappedScreenPoint)
{
    ASSERT_FALSE(screenshot().is_error);
    // On a screen twice as wide 639.5 becomes 1279, a pixel that no whole screenshot coordinate
    // maps to. The reply shows the point rounded to 640, but the click must use the unrounded
    // value.
    ToolOutcome clicked = act(Json{{"action", "left_click"}, {"coordinate", {639.5, 0}}});
    ASSERT_FALSE(clicked.is_error) << clicked.text;
    EXPECT_EQ(clicked.text, "Клик в точке 640, 0. " + shot_words);
    auto events = probe().events(released("button", 1));
    ASSERT_EQ(presses(events), (std::vector<std::string>{"+b1", "-b1"}));
    for (const Json& e : events)
        if (e["type"] == "button") {
            EXPECT_EQ(e["x"], 1279);
            EXPECT_EQ(e["y"], 0);
        }
    // The remembered place is in screen pixels, because the next action compares it with the
    // pointer the screen reports.
    EXPECT_EQ(params.desktop->state().last, (DesktopControl::ScreenPoint{1279, 0}));
}

TEST_F(DesktopInputTest, ModifiersWrapTheClicksAndComeUpInReverse)
{
    ASSERT_FALSE(screenshot().is_error);
    ASSERT_FALSE(act(Json{{"action", "left_click"}, {"coordinate", {100, 100}}, {"text", "ctrl+shift"}}).is_error);
    // Waits for the keys and not the button: the modifiers come up last, so once both are released
    // the click has been seen as well.
    EXPECT_EQ(presses(probe().events(released("key", 2))),
              (std::vector<std::string>{"+Control_L", "+Shift_L", "+b1", "-b1", "-Shift_L", "-Control_L"}));
    // Drops the first click, so that the list below holds just the double click.
    probe().mark();
    ASSERT_FALSE(act(Json{{"action", "double_click"}, {"coordinate", {100, 100}}}).is_error);
    EXPECT_EQ(presses(probe().events(released("button", 2))), (std::vector<std::string>{"+b1", "-b1", "+b1", "-b1"}));
}

TEST_F(DesktopLiveTest, DragMovesInTwelveStepsWithTheButtonHeld)
{
    ASSERT_FALSE(screenshot().is_error);
    // Doubled, the drag runs from 20, 20 to 260, 260. Twelve equal steps over 240 pixels are 20
    // each, so the first motion with the button held is at 40 and the last at 260.
    ToolOutcome dragged = act(Json{{"action", "left_click_drag"}, {"start_coordinate", {10, 10}}, {"coordinate", {130, 130}}});
    ASSERT_FALSE(dragged.is_error) << dragged.text;
    EXPECT_TRUE(dragged.text.starts_with("Перетащил из 10, 10 в 130, 130. "));
    auto events = probe().events(released("button", 1));
    std::vector<Json> between;
    bool held = false;
    for (const Json& e : events) {
        if (e["type"] == "button") {
            if (e["down"] == true) {
                EXPECT_EQ(e["x"], 20);
                EXPECT_EQ(e["y"], 20);
            }
            // Motion counts between the press and the release, which leaves out the move that
            // brings the pointer to the start.
            held = e["down"] == true;
            continue;
        }
        if (held && e["type"] == "motion")
            between.push_back(e);
    }
    ASSERT_EQ(between.size(), 12u);
    EXPECT_EQ(between.front()["x"], 40);
    EXPECT_EQ(between.back()["x"], 260);
    EXPECT_EQ(between.back()["y"], 260);
}

TEST_F(DesktopInputTest, FailedDragMoveStillReleasesTheButton)
{
    ASSERT_FALSE(screenshot().is_error);
    // Set after the screenshot, so just the drag's session is affected. By its sixth move the
    // button is already down, as the "+b1" expected below shows, so the failure comes in the
    // middle of the drag.
    faulty->fail_at_move = 6;
    ToolOutcome dragged = act(Json{{"action", "left_click_drag"}, {"start_coordinate", {10, 10}}, {"coordinate", {130, 130}}});
    faulty->fail_at_move = 0;
    EXPECT_TRUE(dragged.is_error);
    EXPECT_EQ(dragged.text, "не получилось: указатель не сдвинулся");
    EXPECT_EQ(presses(probe().events(released("button", 1))), (std::vector<std::string>{"+b1", "-b1"}));
    // After a failed drag the pointer's place is unknown. A stale one would make the next action
    // take the difference for the user's hand and stop.
    EXPECT_FALSE(params.desktop->state().last);
}

TEST_F(DesktopInputTest, TypingSendsCharactersReturnAndTab)
{
    ASSERT_FALSE(screenshot().is_error);
    struct Row {
        std::string text;
        std::size_t keys;
        std::string seen;
    };
    // The key count is in key presses, not bytes: "\r\n" is a single Return, so "a\r\nb" takes 3.
    // The names and braces in "Shift+Ё ~ {}" are plain text, and each of its 12 characters is one
    // key.
    const Row rows[] = {
        {"ls\n", 3, "ls{Return}"},
        {"a\r\nb", 3, "a{Return}b"},
        {"a\tb", 3, "a{Tab}b"},
        {"Привет, мир!", 12, "Привет, мир!"},
        {"Shift+Ё ~ {}", 12, "Shift+Ё ~ {}"},
        // More different characters than the server has spare key codes.
        {"АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ", 33, "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Each row starts from an empty list; without this the previous row's keys would satisfy
        // the wait below.
        probe().mark();
        ToolOutcome outcome = act(Json{{"action", "type"}, {"text", row.text}});
        EXPECT_FALSE(outcome.is_error) << outcome.text;
        EXPECT_EQ(typed(probe().events(released("key", row.keys))), row.seen);
    }
}

// A long text typed at full speed: the probe falls behind, and the spare key codes change
// their characters many times (there are far fewer spare codes than letters here); every
// character still arrives as itself.
TEST_F(DesktopInputTest, LongFastTextArrivesWhole)
{
    ASSERT_FALSE(screenshot().is_error);
    const std::string words[] = {"Съешь же ещё этих мягких французских булок, да выпей чаю!",
                                 "ШИРОКАЯ ЭЛЕКТРИФИКАЦИЯ ЮЖНЫХ ГУБЕРНИЙ ДАСТ МОЩНЫЙ ТОЛЧОК ПОДЪЁМУ",
                                 "The quick brown fox jumps over the lazy dog: 42 + 7 = 49?",
                                 "path/to/file.txt (v2) [ok] {done} ~user @home #1 $5 %3 ^_^ & *",
                                 "Ёжик в тумане; Щука; Жук; Цапля; Хорёк",
                                 "«Цитата» — №5, €10, ±3° × ½"};
    std::string text;
    std::string expected;
    std::size_t keys = 0;
    // Adds whole phrases until at least 3000 keys are due. Each twelfth phrase ends in a newline
    // instead of a space, so the text also crosses many lines.
    for (std::size_t i = 0; keys < 3000; ++i) {
        const std::string& word = words[i % std::size(words)];
        const bool line_end = i % 12 == 11;
        text += word + (line_end ? "\n" : " ");
        expected += word + (line_end ? "{Return}" : " ");
        // Counted in characters because a Cyrillic letter is two bytes but one key; the 1 is for
        // the space or newline after the phrase.
        keys += text::char_count(word) + 1;
    }
    ToolOutcome outcome = act(Json{{"action", "type"}, {"text", text}});
    ASSERT_FALSE(outcome.is_error) << outcome.text;
    const std::string seen = typed(probe().events(released("key", keys)));
    EXPECT_EQ(seen.size(), expected.size());
    // A plain truth check keeps two texts of thousands of characters out of the failure message,
    // which names the first differing byte instead. The four-iterator form of mismatch stops at
    // the shorter text, so unequal lengths are fine.
    EXPECT_TRUE(seen == expected) << "first difference at byte "
                                  << std::mismatch(seen.begin(), seen.end(), expected.begin(), expected.end()).first
                                         - seen.begin();
}

// Texts whose characters mostly lie on no key of the layout, each typed whole and compared with
// what the window received, character by character.
struct TypedRow {
    std::string name;
    std::string text;
};

// `characters` characters of the words in turn, a space between them.
std::string words_to(const std::vector<std::string>& words, std::size_t characters)
{
    std::string text;
    std::size_t count = 0;
    // No end condition: the words repeat until the count is reached and the return inside leaves
    // both loops.
    for (std::size_t i = 0;; ++i) {
        const std::string word = (i == 0 ? "" : " ") + words[i % words.size()];
        for (std::size_t pos = 0; pos < word.size();) {
            // Tested before each character is added, so the result has exactly the number asked
            // for. It may end inside a word but not inside a UTF-8 sequence, since whole
            // characters are copied.
            if (count == characters)
                return text;
            const std::size_t length = text::decode_at(word, pos).length;
            text += word.substr(pos, length);
            pos += length;
            ++count;
        }
    }
}

std::vector<TypedRow> typed_rows()
{
    return {
        {"Cyrillic", "Съешь же ещё этих мягких французских булок, да выпей чаю! ШИРОКАЯ ЭЛЕКТРИФИКАЦИЯ ЮЖНЫХ ГУБЕРНИЙ"},
        {"Greek", "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία. ΑΒΓΔΕ ΣΩ"},
        {"emoji", "ok 😀 🚀 ✓ ★ 🙂"},
        {"punctuation", "«Цитата» — №5, €10, ±3° × ½ … “да” ‘нет’ § ©"},
        {"1,000 characters of Cyrillic and Latin",
         words_to({"Съешь", "же", "ещё", "этих", "мягких", "французских", "булок,", "да", "выпей", "чаю!", "The",
                   "quick", "brown", "fox", "ШИРОКАЯ", "ЭЛЕКТРИФИКАЦИЯ", "ЮЖНЫХ", "ГУБЕРНИЙ", "ДАСТ", "МОЩНЫЙ",
                   "ТОЛЧОК", "ПОДЪЁМУ", "path/to", "(v2)", "42"},
                  1000)},
    };
}

// Characters that differ, position by position, counting each one the shorter text lacks; a key
// that arrived without a character is one.
std::size_t wrong_characters(const std::string& seen, const std::string& sent)
{
    std::u32string a;
    for (std::size_t pos = 0; pos < seen.size();) {
        if (seen.compare(pos, 2, "{}") == 0) {
            a.push_back(U'\uFFFD');
            pos += 2;
            continue;
        }
        const auto c = text::decode_at(seen, pos);
        a.push_back(c.value);
        pos += c.length;
    }
    std::u32string b;
    for (std::size_t pos = 0; pos < sent.size();) {
        const auto c = text::decode_at(sent, pos);
        b.push_back(c.value);
        pos += c.length;
    }
    // The length difference is added to the mismatches over the common part. A character lost in
    // the middle weighs more than one, because the rest moves up: "ac" for "abc" gives 1 + 1 = 2.
    // Zero still means identical.
    std::size_t wrong = std::max(a.size(), b.size()) - std::min(a.size(), b.size());
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        wrong += a[i] != b[i];
    return wrong;
}

// Types each row into the probe and compares what arrived.
void expect_rows_arrive_exactly(const std::function<ToolOutcome(Json)>& act, XProbe& probe)
{
    // The helper is a plain function, so a failed screenshot ends it before any row is typed.
    ASSERT_FALSE(act(Json{{"action", "screenshot"}}).is_error);
    for (const TypedRow& row : typed_rows()) {
        SCOPED_TRACE(row.name);
        probe.mark();
        ToolOutcome outcome = act(Json{{"action", "type"}, {"text", row.text}});
        EXPECT_FALSE(outcome.is_error) << outcome.text;
        // Each character is expected to be one key, so the character count says when the row is
        // complete.
        const std::string seen = typed(probe.events(released("key", text::char_count(row.text))));
        EXPECT_EQ(wrong_characters(seen, row.text), 0u) << "seen: " << seen;
    }
}

TEST_F(DesktopInputTest, TextOfManyScriptsArrivesExactly)
{
    // The fixture's act is a protected member that the helper cannot call itself, hence the
    // lambda.
    expect_rows_arrive_exactly([&](Json input) { return act(std::move(input)); }, probe());
}

TEST_F(SilentWindowTest, TextOfManyScriptsArrivesExactly)
{
    // Arrival alone is not enough: the helper also expects no error, so these rows must be
    // reported as typed although the window never answers.
    expect_rows_arrive_exactly([&](Json input) { return act(std::move(input)); }, probe());
}

// Both alphabets in both cases: more characters off the layout than the spare keys hold at once,
// so keys change their characters while the text is typed.
const std::string both_alphabets = "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ абвгдеёжзийклмнопрстуфхцчшщъыьэюя "
                                   "ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ αβγδεζηθικλμνξοπρστυφχψω";

TEST_F(DesktopInputTest, MoreCharactersThanSpareKeysArriveWhenTheWindowSaysItCaughtUp)
{
    ASSERT_FALSE(screenshot().is_error);
    ToolOutcome outcome = act(Json{{"action", "type"}, {"text", both_alphabets}});
    EXPECT_FALSE(outcome.is_error) << outcome.text;
    // This window answers pings, so the tool can wait for it before giving a key another
    // character, and all the letters must arrive unchanged.
    EXPECT_EQ(typed(probe().events(released("key", text::char_count(both_alphabets)))), both_alphabets);
}

// A window that never says it has caught up may still be reading keys when theirs change: the
// tool does not claim the text arrived.
TEST_F(SilentWindowTest, MoreCharactersThanSpareKeysAreNotReportedAsTyped)
{
    ASSERT_FALSE(screenshot().is_error);
    ToolOutcome outcome = act(Json{{"action", "type"}, {"text", both_alphabets}});
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, std::string(computer::action_failed_prefix) + std::string(platform::typing_unconfirmed_text));
    // The result is ignored, as the characters may have changed on the way. The wait lets the slow
    // window finish reading before TearDown asks about held keys and the next test marks its
    // start.
    probe().events(released("key", text::char_count(both_alphabets)));
}

TEST_F(DesktopInputTest, NulStopsTypingAfterTheLinesBeforeIt)
{
    ASSERT_FALSE(screenshot().is_error);
    // Put together in pieces because a literal passed as a C string would end at the NUL.
    ToolOutcome outcome = act(Json{{"action", "type"}, {"text", std::string("ok\n") + '\0' + "x"}});
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, "не получилось: в тексте символ NUL");
    // Three keys are the whole line before the NUL with its Return. The "x" shares the NUL's line,
    // and nothing of that line is typed.
    EXPECT_EQ(typed(probe().events(released("key", 3))), "ok{Return}");
}

TEST_F(DesktopInputTest, KeyChordsAndScrollNotches)
{
    ASSERT_FALSE(screenshot().is_error);
    ASSERT_FALSE(act(Json{{"action", "key"}, {"text", "ctrl+a delete"}}).is_error);
    // A space separates chords: Control is let go before Delete is pressed, so the second chord is
    // a plain key. That makes three keys in all.
    EXPECT_EQ(presses(probe().events(released("key", 3))),
              (std::vector<std::string>{"+Control_L", "+a", "-a", "-Control_L", "+Delete", "-Delete"}));

    probe().mark();
    ASSERT_FALSE(act(Json{{"action", "scroll"}, {"coordinate", {300, 200}}}).is_error);
    // Without a direction or an amount the wheel turns down three notches, each a press and
    // release of button 5. The pointer must be over the point first, since the wheel acts on what
    // lies under it.
    auto events = probe().events(released("button", 3));
    EXPECT_TRUE(moved_to(events, 300, 200));
    EXPECT_EQ(presses(events), (std::vector<std::string>{"+b5", "-b5", "+b5", "-b5", "+b5", "-b5"}));

    probe().mark();
    ASSERT_FALSE(act(Json{{"action", "scroll"}, {"coordinate", {300, 200}}, {"scroll_direction", "left"}, {"scroll_amount", 2}})
                     .is_error);
    // Left is button 6, and the given amount replaces the default of three.
    EXPECT_EQ(presses(probe().events(released("button", 2))), (std::vector<std::string>{"+b6", "-b6", "+b6", "-b6"}));
}

TEST_F(DesktopLiveTest, CursorPositionIsInScreenshotPixels)
{
    // A fresh control has no screenshot yet, so there are no pixels in which to express a
    // position.
    ToolOutcome early = act(Json{{"action", "cursor_position"}});
    EXPECT_EQ(early.text, "Сначала сделай снимок экрана (action screenshot): координаты — в его пикселях.");
    ASSERT_FALSE(screenshot().is_error);
    // Placed in screen pixels; the screen is twice the screenshot's size, so the answer has to be
    // halved to 500, 250.
    user_runs({"mousemove", "1000", "500"});
    ToolOutcome outcome = act(Json{{"action", "cursor_position"}});
    ASSERT_FALSE(outcome.is_error) << outcome.text;
    EXPECT_EQ(outcome.text, "Курсор в точке [500, 250] снимка 1280×800.");
    EXPECT_EQ(outcome.meta["x"], 500);
    EXPECT_EQ(outcome.meta["y"], 250);
}

TEST_F(DesktopInputTest, UserMovingTheMouseStopsControlForTheRun)
{
    // The first action of a run has nothing to compare with.
    ASSERT_FALSE(screenshot().is_error);
    // The user may move freely before the first action: no earlier action has left a pointer place
    // to compare with. The click that follows leaves it at 100, 100.
    user_runs({"mousemove", "700", "700"});
    ASSERT_FALSE(act(Json{{"action", "left_click"}, {"coordinate", {100, 100}}}).is_error);

    // 24 pixels on both axes is still the agent's pointer.
    user_runs({"mousemove", "124", "124"});
    // Accepted in spite of the offset, and it brings the pointer back to 100, 100, so the next
    // comparison starts from there again.
    ASSERT_FALSE(act(Json{{"action", "mouse_move"}, {"coordinate", {100, 100}}}).is_error);

    // One axis at 25 is enough, even though the other has not moved at all.
    user_runs({"mousemove", "125", "100"});
    // Marked after the user's move, so the events read below belong to the refused actions and the
    // marker move.
    probe().mark();
    ToolOutcome stopped = act(Json{{"action", "left_click"}, {"coordinate", {300, 300}}});
    EXPECT_TRUE(stopped.is_error);
    EXPECT_EQ(stopped.text, stop_text);
    // The stop lasts: even a screenshot, which sends no input, is refused for the rest of the run.
    EXPECT_EQ(act(Json{{"action", "screenshot"}}).text, stop_text);
    // Nothing reached the screen between the stop and this marker move.
    user_runs({"mousemove", "7", "7"});
    // An absence cannot be waited for, so the test waits for a move it makes itself. Input sent
    // before that would be in the list by then.
    auto events = probe().events([](const std::vector<Json>& seen) { return moved_to(seen, 7, 7); });
    EXPECT_TRUE(presses(events).empty());
    EXPECT_FALSE(moved_to(events, 300, 300));
    EXPECT_TRUE(params.desktop->state().stopped);
}

// The commands and the run start see the desktop of DISPLAY as it is when they ask.
class DesktopServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kavra::test::have_program("Xvfb"))
            GTEST_SKIP() << "нет Xvfb";
    }

    static std::optional<std::string> status_text(kavra::test::AppHarness& harness)
    {
        auto outcome = harness.invoke("computer_status");
        // An expectation and not an assertion, because a function that returns a value cannot use
        // the latter; on failure the caller's comparison fails as well.
        EXPECT_TRUE(outcome.ok()) << outcome.error.value_or("");
        return outcome.text;
    }
};

TEST_F(DesktopServerTest, SupportedOnlyOnAnX11DisplayWithXtest)
{
    auto screen = XScreen::start("640x480");
    ASSERT_TRUE(screen);
    // A second server without the extension through which input is played, for the last case
    // below.
    auto bare = XScreen::start("640x480", {"-extension", "XTEST"});
    ASSERT_TRUE(bare);
    // Both are cleared first so that a developer's own Wayland session cannot decide the answers;
    // each block then sets just what it tests.
    kavra::test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    kavra::test::ScopedEnv session_type("XDG_SESSION_TYPE", std::nullopt);
    kavra::test::AppHarness harness;
    const std::string yes = R"({"supported":true,"permissions":{"input":null,"screen":null}})";
    const std::string no = R"({"supported":false,"permissions":{"input":null,"screen":null}})";
    // Builds the services anew on each call, so they see the DISPLAY of the moment. A null control
    // means that a run is not offered the tool.
    auto computer_offered = [&] {
        return agent::make_production_services(harness.app())->desktop->make_control() != nullptr;
    };
    {
        kavra::test::ScopedEnv display("DISPLAY", screen->display());
        // The harness is older than this DISPLAY, so the command has to look at the environment
        // when it is asked and not keep an answer from its start.
        EXPECT_EQ(status_text(harness), yes);
        EXPECT_TRUE(computer_offered());
    }
    {
        kavra::test::ScopedEnv display("DISPLAY", std::nullopt);
        EXPECT_EQ(status_text(harness), no);
        EXPECT_FALSE(computer_offered());
    }
    {
        kavra::test::ScopedEnv display("DISPLAY", screen->display());
        // The X display is reachable here, and still the session type alone makes the desktop
        // unsupported.
        kavra::test::ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
        EXPECT_EQ(status_text(harness), no);
        EXPECT_FALSE(computer_offered());
    }
    {
        kavra::test::ScopedEnv display("DISPLAY", bare->display());
        // Connecting works on this server, so a check that merely opened the display would wrongly
        // answer yes.
        EXPECT_EQ(status_text(harness), no);
    }
}

TEST_F(DesktopServerTest, ScreenshotWithoutSharedMemoryReadsThroughTheSocket)
{
    // Without the shared memory extension the picture has to come over the connection itself, and
    // the result must look the same to the caller.
    auto screen = XScreen::start("640x480", {"-extension", "MIT-SHM"});
    ASSERT_TRUE(screen);
    kavra::test::ScopedEnv display("DISPLAY", screen->display());
    auto session = platform::make_desktop_backend()->open();
    ASSERT_TRUE(session) << session.error().message;
    auto shot = (*session)->capture();
    ASSERT_TRUE(shot) << shot.error().message;
    EXPECT_EQ(shot->width, 640u);
    EXPECT_EQ(shot->height, 480u);
    // Four bytes per pixel with no padding at the ends of rows.
    ASSERT_EQ(shot->rgba.size(), 640u * 480u * 4u);
    // The alpha of the first pixel, and below that of the last: the picture must be opaque from
    // end to end. Nothing is drawn on this screen, so colours are not checked.
    EXPECT_EQ(shot->rgba[3], 255);
    EXPECT_EQ(shot->rgba.back(), 255);
}

}  // namespace
}  // namespace kavra::agent::test
