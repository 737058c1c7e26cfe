#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "computer/computer_action.hpp"
#include "computer/encode_jpeg.hpp"
#include "core/result.hpp"
#include "core/timing.hpp"
#include "platform/desktop_input.hpp"

// One parsed Computer action carried out on the desktop, and the pointer read for the model.
// Everything here blocks (input with its pauses, pointer reads): callers run it on the blocking
// pool, one operation at a time, each on a session of its own.
namespace kavra::computer {

// The pauses inside one action, slept on the calling thread.
struct ActionPauses {
    std::chrono::milliseconds click = Timing::defaults().computer_click_pause;
    std::chrono::milliseconds drag_start = Timing::defaults().computer_drag_start_pause;
    std::chrono::milliseconds drag_hold = Timing::defaults().computer_drag_hold_pause;
    std::chrono::milliseconds drag_step = Timing::defaults().computer_drag_step_pause;
    std::chrono::milliseconds line = Timing::defaults().computer_line_pause;
    std::chrono::milliseconds chord = Timing::defaults().computer_chord_pause;
    // Tests count the pauses instead of sleeping them; unset, the thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;

    static ActionPauses from(const Timing& timing);
};

// One axis of a screenshot point on the screen: at ÷ max(shot, 1) × screen, rounded; a result
// that is not a number is 0; then pulled into 0 … screen − 1 (0 for a screen of 1 or less).
std::int32_t screen_axis(double at, std::uint32_t shot, std::uint32_t screen);
platform::ScreenPos screen_point(Point at, PictureSize shot, platform::ScreenSize screen);

// Performs the action whose points are pixels of `shot`. When `last` is known and the pointer
// now lies more than 24 pixels from it on either axis, the user has taken the mouse: fails with
// `user_moved_text` and sends nothing. Gives the pointer after the action, or the input layer's
// text as "не получилось: {error}". Keys and buttons pressed are released on every path.
Result<platform::ScreenPos> perform_action(platform::DesktopSession& session, const ComputerAction& action,
                                           PictureSize shot, std::optional<platform::ScreenPos> last,
                                           const ActionPauses& pauses);

struct CursorReading {
    platform::ScreenPos at;
    platform::ScreenSize screen;
};
// The pointer and the screen's size, or "не получилось: {error}".
Result<CursorReading> read_cursor_position(platform::DesktopSession& session);

// The most pixels the pointer may lie from where the previous action left it, on each axis,
// before control counts as taken back by the user.
inline constexpr std::int32_t user_move_tolerance_px = 24;

}  // namespace kavra::computer
