/*
 * Carries out one parsed action through a desktop session and reports where the pointer ended up.
 * perform_action first needs a known screen size and a pointer close to where the last action left
 * it, then visits the action with Performer, whose overloads turn screenshot points into screen
 * pixels and send input with pauses between. The first failing input ends the sequence, except
 * that held modifiers and a dragging button are still let go. Errors from the session get the
 * common prefix on the way out, while the text about the user's mouse goes out without it.
 */
#include "computer/desktop_actions.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/text.hpp"

namespace kavra::computer {

namespace {

using platform::DesktopSession;
using platform::PointerButton;
using platform::ScreenPos;

// Adds the prefix only when it is missing, so an error that passes through twice still reads "не
// получилось: " once. The code and detail are kept.
Error input_failed(const Error& error)
{
    if (std::string_view(error.message).starts_with(action_failed_prefix))
        return error;
    return Error(error.code, std::string(action_failed_prefix) + error.message, error.detail);
}

void pause_for(const ActionPauses& pauses, std::chrono::milliseconds length)
{
    if (pauses.sleep)
        pauses.sleep(length);
    else
        std::this_thread::sleep_for(length);
}

// Presses (or releases) one key of a chord. A character key is pressed and released in one go
// when it goes down; its release does nothing.
Result<void> set_key(DesktopSession& session, const InputKey& key, bool down)
{
    if (const auto* named = std::get_if<NamedKey>(&key))
        return session.key(*named, down);
    // A VirtualKey holds an upper-case letter or a digit, 0x30 to 0x5A, so the narrowing to char
    // loses nothing.
    if (const auto* code = std::get_if<VirtualKey>(&key))
        return session.latin_key(static_cast<char>(code->code), down);
    if (!down)
        return {};
    return session.character(std::get<char32_t>(key));
}

// A failed press returns at once, without sending the release.
Result<void> tap_key(DesktopSession& session, const InputKey& key)
{
    if (auto pressed = set_key(session, key, true); !pressed)
        return pressed;
    return set_key(session, key, false);
}

Result<void> tap_button(DesktopSession& session, PointerButton button)
{
    if (auto pressed = session.button(button, true); !pressed)
        return pressed;
    return session.button(button, false);
}

// Holds the modifiers around `step`: pressing stops at the first key that fails (the session
// lets go of what is down); once all are down they go up in reverse order whatever the step
// gave, and the first failure is the result.
template<typename Step>
Result<void> with_modifiers(DesktopSession& session, const std::vector<InputKey>& modifiers, Step step)
{
    for (const InputKey& modifier : modifiers)
        if (auto pressed = set_key(session, modifier, true); !pressed)
            return pressed;
    Result<void> stepped = step();
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        auto released = set_key(session, *it, false);
        // A release error is kept only if nothing failed before it, and the loop goes on, so one
        // stuck modifier does not keep the others down.
        if (!released && stepped)
            stepped = released;
    }
    return stepped;
}

// One call operator per alternative of ComputerAction::act, chosen by std::visit. It holds
// references to the session and the pauses, so it must not outlive the perform_action call that
// builds it.
struct Performer {
    DesktopSession& session;
    PictureSize shot;
    platform::ScreenSize screen;
    const ActionPauses& pauses;

    ScreenPos mapped(Point at) const { return screen_point(at, shot, screen); }

    Result<void> operator()(const Click& click)
    {
        if (auto moved = session.move_pointer(mapped(click.point)); !moved)
            return moved;
        // The pointer rests on the target before any key or button goes down, giving the window
        // time to notice it.
        pause_for(pauses, pauses.click);
        const PointerButton button = click.button == MouseButton::left     ? PointerButton::left
                                     : click.button == MouseButton::middle ? PointerButton::middle
                                                                           : PointerButton::right;
        return with_modifiers(session, click.modifiers, [&]() -> Result<void> {
            // A double click is press, release, pause, press, release, pause: the modifiers stay
            // down until the last pause is over.
            for (int i = 0; i < click.count; ++i) {
                if (auto clicked = tap_button(session, button); !clicked)
                    return clicked;
                pause_for(pauses, pauses.click);
            }
            return {};
        });
    }

    Result<void> operator()(const MoveMouse& move) { return session.move_pointer(mapped(move.point)); }

    Result<void> operator()(const Drag& drag)
    {
        if (auto moved = session.move_pointer(mapped(drag.from)); !moved)
            return moved;
        pause_for(pauses, pauses.drag_start);
        if (auto pressed = session.button(PointerButton::left, true); !pressed)
            return pressed;
        pause_for(pauses, pauses.drag_hold);
        Result<void> steps;
        constexpr int step_count = 12;
        // Starts at 1 because the pointer is already at `from`. With x going from 100 to 220 the
        // stops are 110, 120 and so on up to 220 at step 12. Interpolation happens in screenshot
        // pixels and each stop is mapped on its own.
        for (int i = 1; i <= step_count; ++i) {
            const Point at{drag.from.x + (drag.to.x - drag.from.x) * i / step_count,
                           drag.from.y + (drag.to.y - drag.from.y) * i / step_count};
            steps = session.move_pointer(mapped(at));
            if (!steps)
                break;
            pause_for(pauses, pauses.drag_step);
        }
        pause_for(pauses, pauses.drag_hold);
        // The button goes up even after a failed move, or it would stay held for the user.
        auto released = session.button(PointerButton::left, false);
        // A failed move outranks the release's own error, since it came first.
        if (!steps)
            return steps;
        return released;
    }

    // Sends the text line by line, with Enter as a real key press between lines. "a\nb" becomes a,
    // Enter, b; "a\n" becomes a, Enter, because the last flush runs even for an empty line.
    Result<void> operator()(const Type& type)
    {
        std::u32string line;
        bool first = true;
        // A line whose arrival the window could not confirm still leaves the rest to type; the
        // action then reports it instead of success.
        std::optional<Error> unconfirmed;
        const auto flush_line = [&]() -> Result<void> {
            if (!first) {
                // Enter belongs to the start of the next line, not the end of the current one, so
                // text without a newline never presses it.
                if (auto pressed = tap_key(session, NamedKey::enter); !pressed)
                    return pressed;
                pause_for(pauses, pauses.line);
            }
            first = false;
            // Drops the carriage return of a CRLF ending, as Enter already stands for the line
            // break.
            while (!line.empty() && line.back() == U'\r')
                line.pop_back();
            if (line.empty())
                return {};
            auto typed = session.type_line(line);
            line.clear();
            // This case is recognised by the exact message text, so the constant and the session's
            // error must stay identical. Any other typing error stops the action.
            if (!typed && typed.error().message == platform::typing_unconfirmed_text) {
                unconfirmed = typed.error();
                return {};
            }
            return typed;
        };
        const std::string_view text = type.text;
        for (std::size_t pos = 0; pos < text.size();) {
            const text::Utf8Char c = text::decode_at(text, pos);
            // Advances by the decoded length in bytes, so a multi-byte character is appended once
            // as a single code point.
            pos += c.length;
            if (c.value == U'\n') {
                if (auto sent = flush_line(); !sent)
                    return sent;
                continue;
            }
            line.push_back(c.value);
        }
        if (auto sent = flush_line(); !sent)
            return sent;
        if (unconfirmed)
            return *unconfirmed;
        return {};
    }

    Result<void> operator()(const Key& key)
    {
        bool first = true;
        for (const KeyChord& chord : key.chords) {
            if (!first)
                pause_for(pauses, pauses.click);
            first = false;
            auto pressed = with_modifiers(session, chord.modifiers, [&]() -> Result<void> {
                // The pauses on both sides of the tap fall while the modifiers are held, so an
                // application sees them down before the key and still down after it.
                pause_for(pauses, pauses.chord);
                auto tapped = tap_key(session, chord.key);
                pause_for(pauses, pauses.chord);
                return tapped;
            });
            if (!pressed)
                return pressed;
        }
        return {};
    }

    Result<void> operator()(const Scroll& scroll)
    {
        if (auto moved = session.move_pointer(mapped(scroll.point)); !moved)
            return moved;
        pause_for(pauses, pauses.click);
        return with_modifiers(session, scroll.modifiers, [&]() -> Result<void> {
            // X has no wheel delta: each notch is one click of the wheel's button.
            const auto notches = [&](std::int32_t count, PointerButton positive,
                                     PointerButton negative) -> Result<void> {
                const PointerButton button = count > 0 ? positive : negative;
                // Widened before taking the absolute value, because the magnitude of the lowest
                // int32 does not fit in 32 bits. A vertical count of -3 gives three wheel_up
                // clicks.
                const std::int64_t clicks = std::llabs(static_cast<long long>(count));
                for (std::int64_t i = 0; i < clicks; ++i)
                    if (auto clicked = tap_button(session, button); !clicked)
                        return clicked;
                return {};
            };
            // Vertical notches go first; if they fail, the horizontal ones are not sent. A zero
            // axis sends nothing.
            if (scroll.vertical != 0)
                if (auto wheeled = notches(scroll.vertical, PointerButton::wheel_down, PointerButton::wheel_up);
                    !wheeled)
                    return wheeled;
            if (scroll.horizontal != 0)
                return notches(scroll.horizontal, PointerButton::wheel_right, PointerButton::wheel_left);
            return {};
        });
    }
};

}  // namespace

// Leaves `sleep` unset, so pauses built here block the calling thread.
ActionPauses ActionPauses::from(const Timing& timing)
{
    ActionPauses pauses;
    pauses.click = timing.computer_click_pause;
    pauses.drag_start = timing.computer_drag_start_pause;
    pauses.drag_hold = timing.computer_drag_hold_pause;
    pauses.drag_step = timing.computer_drag_step_pause;
    pauses.line = timing.computer_line_pause;
    pauses.chord = timing.computer_chord_pause;
    return pauses;
}

// With a 1280 pixel screenshot on a 1920 pixel screen, 640 becomes 960. A point at 1279.9 scales
// to 1919.85, rounds to 1920 and is pulled back to 1919, the last real pixel.
std::int32_t screen_axis(double at, std::uint32_t shot, std::uint32_t screen)
{
    double scaled = std::round(at / static_cast<double>(std::max<std::uint32_t>(shot, 1)) * static_cast<double>(screen));
    // Must come before the clamp: NaN would pass through it, and converting NaN to an integer is
    // undefined.
    if (std::isnan(scaled))
        scaled = 0;
    // The clamp is done in double first, since converting an out-of-range double to an integer is
    // undefined as well.
    constexpr double lowest = std::numeric_limits<std::int32_t>::min();
    constexpr double highest = std::numeric_limits<std::int32_t>::max();
    const auto saturated = static_cast<std::int64_t>(std::clamp(scaled, lowest, highest));
    // Handles 0 apart so that the upper bound never drops below the lower one, which std::clamp
    // requires.
    const std::int64_t last = screen <= 1 ? 0 : static_cast<std::int64_t>(screen) - 1;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(saturated, 0, last));
}

platform::ScreenPos screen_point(Point at, PictureSize shot, platform::ScreenSize screen)
{
    return ScreenPos{screen_axis(at.x, shot.width, screen.width), screen_axis(at.y, shot.height, screen.height)};
}

Result<platform::ScreenPos> perform_action(DesktopSession& session, const ComputerAction& action, PictureSize shot,
                                           std::optional<ScreenPos> last, const ActionPauses& pauses)
{
    const platform::ScreenSize screen = session.screen();
    if (screen.width == 0 || screen.height == 0)
        return Error(std::string(action_failed_prefix) + "не удалось узнать размер экрана");
    if (last) {
        // If the pointer cannot be read here, the check is skipped and the action goes ahead.
        if (auto now = session.pointer()) {
            // A shift of exactly 24 pixels still passes and 25 stops the action. The subtraction
            // is done in long long so that distant coordinates cannot overflow.
            if (std::llabs(static_cast<long long>(now->x) - last->x) > user_move_tolerance_px
                || std::llabs(static_cast<long long>(now->y) - last->y) > user_move_tolerance_px)
                return Error(std::string(user_moved_text));
        }
    }
    Performer performer{session, shot, screen, pauses};
    if (auto done = std::visit(performer, action.act); !done)
        return input_failed(done.error());
    // The input has already been sent by now, so an error from this read does not mean that
    // nothing happened on the desktop.
    auto after = session.pointer();
    if (!after)
        return input_failed(after.error());
    return *after;
}

Result<CursorReading> read_cursor_position(DesktopSession& session)
{
    auto at = session.pointer();
    if (!at)
        return input_failed(at.error());
    const platform::ScreenSize screen = session.screen();
    // A zero side means the size is unknown, so no reading is given even though the pointer was
    // found.
    if (screen.width == 0 || screen.height == 0)
        return Error(std::string(action_failed_prefix) + "не удалось узнать размер экрана");
    return CursorReading{*at, screen};
}

}  // namespace kavra::computer
