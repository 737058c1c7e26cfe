#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/desktop_input.hpp"

// The vocabulary of the Computer tool: one call's input turned into a checked, typed action
// with a short Russian summary. Pure text work: nothing here touches the desktop. Every
// coordinate is a pixel of the latest screenshot the model was shown; only the desktop back
// end maps it onto the screen.
namespace kavra::computer {

// The text of every Computer call of a run once the user has taken the mouse back. The back
// end answers it from an action that saw the pointer moved; the tool then repeats it for the
// rest of the run without touching the desktop.
inline constexpr std::string_view user_moved_text =
    "Пользователь сдвинул мышь — управление компьютером в этом ответе остановлено. Не пытайся продолжать: "
    "коротко скажи, что успел сделать, и спроси, продолжать ли.";

// The prefix of the input layer's failures; an action's error that already carries it is
// passed on as it is.
inline constexpr std::string_view action_failed_prefix = "не получилось: ";

// Keys known by name, as the desktop layer presses them. Meta is the Super (Windows) key.
using NamedKey = platform::KeyName;

// A Latin letter or a digit by its key rather than its character (the code of the upper-case
// letter, 0x41–0x5A, or of the digit, 0x30–0x39), so ctrl+c presses the same physical key
// whatever keyboard layout is active.
struct VirtualKey {
    std::uint16_t code = 0;
    bool operator==(const VirtualKey&) const = default;
};

// Which key to press: by name, by key code, or any other single character as that character.
using InputKey = std::variant<NamedKey, VirtualKey, char32_t>;

struct KeyChord {
    std::vector<InputKey> modifiers;  // in the order written
    InputKey key;
    bool operator==(const KeyChord&) const = default;
};

// A point in screenshot pixels, checked and pulled inside the screenshot; fractions survive.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

enum class MouseButton { left, middle, right };

struct Click {
    MouseButton button = MouseButton::left;
    int count = 1;  // 1, 2 or 3
    Point point;
    std::vector<InputKey> modifiers;
};
struct MoveMouse {
    Point point;
};
struct Drag {
    Point from;
    Point to;
};
struct Type {
    std::string text;  // 1 to 5000 characters, as given
};
struct Key {
    std::vector<KeyChord> chords;  // pressed one after another; never empty
};
struct Scroll {
    Point point;
    std::int32_t horizontal = 0;  // notches, positive to the right
    std::int32_t vertical = 0;    // notches, positive downwards
    std::vector<InputKey> modifiers;
};

// One parsed action with the sentence that reports it ("Клик в точке 12, 340.").
struct ComputerAction {
    std::variant<Click, MoveMouse, Drag, Type, Key, Scroll> act;
    std::string summary;
};

// The most characters one `type` action takes.
inline constexpr std::size_t type_limit_chars = 5000;

// Parses one of the ten actions the back end performs (not "screenshot", "wait" or
// "cursor_position", which the tool answers itself) against the latest screenshot's size.
// `input` is the whole tool input; anything but an object reads as one without fields. The
// first failing step gives its Russian text.
Result<ComputerAction> parse_computer_action(std::string_view action, const Json& input, std::uint32_t shot_width,
                                             std::uint32_t shot_height);

// The point of the field `field` ("coordinate" or "start_coordinate"), checked against the
// screenshot and pulled onto its last pixel when it lies up to one pixel beyond.
Result<Point> parse_point(const Json& input, std::string_view field, std::uint32_t shot_width,
                          std::uint32_t shot_height);

// The modifier keys held during a click or a scroll, from the `text` field.
Result<std::vector<InputKey>> parse_modifier_list(std::string_view text);

// The modifier key of a lower-case name ("cmd", "ctrl", "alt", "shift", "win", …), or none.
std::optional<NamedKey> key_modifier(std::string_view lower_name);

// Both coordinates rounded to whole pixels: "12, 340".
std::string format_point(double x, double y);

// A number in its shortest decimal form without an exponent: 1 as "1", 2.5 as "2.5".
std::string shortest_decimal(double value);

}  // namespace kavra::computer
