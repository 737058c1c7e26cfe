#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/timing.hpp"

// The desktop as computer use sees it: the primary screen's picture, the pointer, and synthetic
// mouse and keyboard input. Coordinates here are screen pixels, (0, 0) at the primary screen's
// top left corner; mapping the model's screenshot pixels onto them is the caller's work.
namespace kavra::platform {

// Keys known by name. Meta is the Super (Windows) key.
enum class KeyName {
    control,
    alt,
    shift,
    meta,
    enter,
    tab,
    escape,
    backspace,
    delete_key,
    space,
    caps_lock,
    home,
    end,
    page_up,
    page_down,
    up,
    down,
    left,
    right,
    f1,
    f2,
    f3,
    f4,
    f5,
    f6,
    f7,
    f8,
    f9,
    f10,
    f11,
    f12,
};

// The wheel's four directions are buttons of their own: one press and release is one notch.
enum class PointerButton { left, middle, right, wheel_up, wheel_down, wheel_left, wheel_right };

struct ScreenPos {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const ScreenPos&) const = default;
};

struct ScreenSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ScreenSize&) const = default;
};

// The primary screen's picture: RGBA, 8 bits per channel, rows top to bottom, alpha 255.
struct ScreenImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// What typing gives when keys had to change their characters while a window that never says it
// has caught up may still have been reading them: the text went out, but may have arrived wrong.
inline constexpr std::string_view typing_unconfirmed_text
    = "текст отправлен, но окно не подтвердило, что получило его без искажений: в нём больше разных "
      "символов вне раскладки, чем свободных клавиш X11, а окно не отвечает на проверку связи. "
      "Сделай снимок экрана и проверь набранное; такой текст лучше набирать частями";

// One operation's connection to the desktop, used from one thread. It remembers every key and
// button it pressed and has not released; when it ends, whatever the path, it releases them in
// reverse order and waits until the display server has taken every request.
class DesktopSession {
public:
    virtual ~DesktopSession() = default;

    // The primary screen's size, read when the session opened.
    virtual ScreenSize screen() const = 0;
    virtual Result<ScreenImage> capture() = 0;
    virtual Result<ScreenPos> pointer() = 0;
    virtual Result<void> move_pointer(ScreenPos to) = 0;
    virtual Result<void> button(PointerButton button, bool down) = 0;
    virtual Result<void> key(KeyName key, bool down) = 0;
    // The key that carries a Latin letter or a digit ('A'–'Z', '0'–'9') in any layout group,
    // so a shortcut presses the same physical key whatever layout is active.
    virtual Result<void> latin_key(char upper_letter_or_digit, bool down) = 0;
    // Presses and releases one character, whatever key (if any) carries it.
    virtual Result<void> character(char32_t character) = 0;
    // Types a text of one line: a tab is the Tab key, every other character is pressed as that
    // character. A text holding NUL is refused before anything is sent. When every key went out
    // but the window cannot have been shown to read each with its character, the whole line is
    // typed and the answer is `typing_unconfirmed_text`.
    virtual Result<void> type_line(std::u32string_view text) = 0;
};

// The display server, shared by every run. Thread-safe: each operation opens its own session.
class DesktopBackend {
public:
    virtual ~DesktopBackend() = default;
    // Whether computer use can work here: a display opens, has synthetic input, and the
    // session is not a Wayland one (whose native windows an X client neither sees nor moves).
    virtual bool supported() = 0;
    // A session for one operation, or the layer's text ("нет дисплея X11", …).
    virtual Result<std::unique_ptr<DesktopSession>> open() = 0;
};

// One monitor output as the display server lists it, in root-window pixels.
struct OutputRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
};

// A screen's rectangle in root-window pixels.
struct ScreenRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// The primary output's rectangle when one is marked primary and has a size, else the whole
// root window.
ScreenRect primary_screen(std::span<const OutputRect> outputs, ScreenSize root);

// The screen point in root-window pixels.
inline ScreenPos to_root(ScreenRect screen, ScreenPos at)
{
    return ScreenPos{at.x + screen.x, at.y + screen.y};
}

// The X11 back end (linux/x11_desktop.cpp). Characters off the layout are typed through spare
// key codes, up to four on each (one per layout group), every change of them confirmed by the
// server before a key that needs it goes out. A code changes its character only once the focused
// client has handled the presses that used it: a client that answers `_NET_WM_PING` says so;
// for any other, the back end waits until a slow client would have handled them, plus
// `keymap_hold`, and typing then answers `typing_unconfirmed_text`. The codes keep their
// characters between operations and go back to no symbol once unused for `keymap_release`,
// and when the back end ends.
std::shared_ptr<DesktopBackend> make_desktop_backend(std::chrono::milliseconds keymap_hold
                                                     = Timing::defaults().computer_keymap_hold,
                                                     std::chrono::milliseconds keymap_release
                                                     = Timing::defaults().computer_keymap_release);

}  // namespace kavra::platform
