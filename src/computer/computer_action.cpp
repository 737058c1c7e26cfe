/*
 * Turns the name and JSON fields of a desktop action into a typed ComputerAction with a Russian
 * summary, or into a Russian error text; no input is sent from here. parse_computer_action picks a
 * branch by name and leaves points, modifiers and chords to the smaller parsers, whose errors it
 * passes on unchanged. Points are checked against the size of the screenshot. The "text" field
 * changes its meaning with the action: modifiers for clicks and scrolling, chords for key, the
 * literal characters for type. Nothing is remembered between calls.
 */
#include "computer/computer_action.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "core/text.hpp"

namespace kavra::computer {

namespace {

// Both tables are searched with a lowercased name, so an entry spelled with a capital letter would
// not be found.
struct KeyName {
    std::string_view name;
    NamedKey key;
};

// Mac-style names press Control, so shortcuts written for a Mac do the same here.
constexpr std::array modifier_names{
    KeyName{"cmd", NamedKey::control},     KeyName{"⌘", NamedKey::control},   KeyName{"command", NamedKey::control},
    KeyName{"ctrl", NamedKey::control},    KeyName{"control", NamedKey::control}, KeyName{"⌃", NamedKey::control},
    KeyName{"win", NamedKey::meta},        KeyName{"windows", NamedKey::meta}, KeyName{"meta", NamedKey::meta},
    KeyName{"super", NamedKey::meta},      KeyName{"alt", NamedKey::alt},      KeyName{"opt", NamedKey::alt},
    KeyName{"option", NamedKey::alt},      KeyName{"⌥", NamedKey::alt},        KeyName{"shift", NamedKey::shift},
    KeyName{"⇧", NamedKey::shift},
};

constexpr std::array key_names{
    KeyName{"enter", NamedKey::enter},
    KeyName{"return", NamedKey::enter},
    KeyName{"↵", NamedKey::enter},
    KeyName{"kp_enter", NamedKey::enter},
    KeyName{"tab", NamedKey::tab},
    KeyName{"esc", NamedKey::escape},
    KeyName{"escape", NamedKey::escape},
    KeyName{"backspace", NamedKey::backspace},
    KeyName{"back_space", NamedKey::backspace},
    KeyName{"del", NamedKey::delete_key},
    KeyName{"delete", NamedKey::delete_key},
    KeyName{"forwarddelete", NamedKey::delete_key},
    KeyName{"space", NamedKey::space},
    KeyName{"capslock", NamedKey::caps_lock},
    KeyName{"caps_lock", NamedKey::caps_lock},
    KeyName{"home", NamedKey::home},
    KeyName{"end", NamedKey::end},
    KeyName{"pageup", NamedKey::page_up},
    KeyName{"page_up", NamedKey::page_up},
    KeyName{"prior", NamedKey::page_up},
    KeyName{"pagedown", NamedKey::page_down},
    KeyName{"page_down", NamedKey::page_down},
    KeyName{"next", NamedKey::page_down},
    KeyName{"up", NamedKey::up},
    KeyName{"uparrow", NamedKey::up},
    KeyName{"arrowup", NamedKey::up},
    KeyName{"up_arrow", NamedKey::up},
    KeyName{"down", NamedKey::down},
    KeyName{"downarrow", NamedKey::down},
    KeyName{"arrowdown", NamedKey::down},
    KeyName{"down_arrow", NamedKey::down},
    KeyName{"left", NamedKey::left},
    KeyName{"leftarrow", NamedKey::left},
    KeyName{"arrowleft", NamedKey::left},
    KeyName{"left_arrow", NamedKey::left},
    KeyName{"right", NamedKey::right},
    KeyName{"rightarrow", NamedKey::right},
    KeyName{"arrowright", NamedKey::right},
    KeyName{"right_arrow", NamedKey::right},
    KeyName{"f1", NamedKey::f1},
    KeyName{"f2", NamedKey::f2},
    KeyName{"f3", NamedKey::f3},
    KeyName{"f4", NamedKey::f4},
    KeyName{"f5", NamedKey::f5},
    KeyName{"f6", NamedKey::f6},
    KeyName{"f7", NamedKey::f7},
    KeyName{"f8", NamedKey::f8},
    KeyName{"f9", NamedKey::f9},
    KeyName{"f10", NamedKey::f10},
    KeyName{"f11", NamedKey::f11},
    KeyName{"f12", NamedKey::f12},
};

// Ends the error for an unknown action, so a new branch in parse_computer_action belongs here too.
// screenshot, wait and cursor_position have no branch there: a caller has to deal with them first,
// or they are refused with this list.
const char* const action_list =
    "screenshot, left_click, right_click, middle_click, double_click, triple_click, mouse_move, left_click_drag, "
    "type, key, scroll, wait, cursor_position";

std::string guillemets(std::string_view text)
{
    return "«" + std::string(text) + "»";
}

// A missing or non-string field reads as empty text. Clicks and scrolling take that as no
// modifiers, while type and key refuse it.
std::string text_field(const Json& input)
{
    if (!input.is_object())
        return {};
    auto it = input.find("text");
    return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Modifiers are looked up first, so a chord may consist of a modifier alone, such as "ctrl". The
// words "plus" and "minus" give characters instead of named keys; "plus" is a way to write the key
// that otherwise separates the pieces.
std::optional<InputKey> named_key(std::string_view lower_name)
{
    if (auto modifier = key_modifier(lower_name))
        return InputKey(*modifier);
    for (const KeyName& entry : key_names)
        if (entry.name == lower_name)
            return InputKey(entry.key);
    if (lower_name == "plus")
        return InputKey(U'+');
    if (lower_name == "minus")
        return InputKey(U'-');
    return std::nullopt;
}

// The key of a chord's last piece: a modifier, a named key, or a single character as written.
Result<InputKey> chord_key(std::string_view piece)
{
    if (auto key = named_key(kavra::text::to_lower(piece)))
        return *key;
    // A decoded length equal to the whole piece means that it is a single character, however many
    // bytes it takes.
    const kavra::text::Utf8Char c = kavra::text::decode_at(piece, 0);
    if (c.length == piece.size()) {
        // Letters become the code of their capital: 'c' is 99 - 97 + 65 = 67, the same as 'C'. A
        // capital therefore adds no Shift; "shift+c" has to be written out.
        if (c.value >= U'a' && c.value <= U'z')
            return InputKey(VirtualKey{static_cast<std::uint16_t>(c.value - U'a' + U'A')});
        if ((c.value >= U'A' && c.value <= U'Z') || (c.value >= U'0' && c.value <= U'9'))
            return InputKey(VirtualKey{static_cast<std::uint16_t>(c.value)});
        // Other single characters, such as "/" or "é", go on as their code point.
        return InputKey(c.value);
    }
    return Error("неизвестная клавиша " + guillemets(piece)
                 + ": пиши как Return, Tab, Escape, Backspace, Delete, Space, Up, Down, Left, Right, Home, End, PageUp, "
                   "PageDown, F1–F12, буква или цифра");
}

// The pieces of one chord: split at "+", empty pieces dropped; a chord ending in "++" keeps the
// plus key as its last piece.
std::vector<std::string_view> chord_pieces(std::string_view chord)
{
    // The plus key is taken off before the split, which would otherwise lose it: "ctrl++" becomes
    // "ctrl" and the pieces are "ctrl" and "+". A bare "++" gives just "+".
    bool plus_key = false;
    if (chord.ends_with("++")) {
        chord.remove_suffix(2);
        plus_key = true;
    }
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The bound is <= because start may equal the size, for an empty chord or after a final "+";
    // that pass finds no piece and moves start past the end. The pieces are views, so the chord's
    // text must outlive them.
    while (start <= chord.size()) {
        std::size_t end = chord.find('+', start);
        if (end == std::string_view::npos)
            end = chord.size();
        if (end > start)
            pieces.push_back(chord.substr(start, end - start));
        start = end + 1;
    }
    if (plus_key)
        pieces.push_back("+");
    return pieces;
}

// Runs of text between Unicode white space.
std::vector<std::string_view> split_at_white_space(std::string_view text)
{
    // An invalid byte does not separate words and stays in the one around it. The loop moves on by
    // the decoded length, so decode_at has to give at least 1 for such a byte too.
    std::vector<std::string_view> words;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const kavra::text::Utf8Char c = kavra::text::decode_at(text, pos);
        if (c.valid && kavra::text::is_white_space(c.value)) {
            if (pos > start)
                words.push_back(text.substr(start, pos - start));
            start = pos + c.length;
        }
        pos += c.length;
    }
    if (pos > start)
        words.push_back(text.substr(start, pos - start));
    return words;
}

// White space separates chords and "+" separates the keys of one: "cmd+c cmd+v" gives two chords,
// each with Control as its modifier and with the keys 67 and 86. One bad piece fails the whole
// text, so no partial list is returned.
Result<std::vector<KeyChord>> parse_key_chords(std::string_view text)
{
    std::vector<KeyChord> chords;
    for (std::string_view chord : split_at_white_space(text)) {
        std::vector<std::string_view> pieces = chord_pieces(chord);
        if (pieces.empty())
            continue;
        KeyChord parsed;
        // Each piece but the last must be a modifier. Writing i + 1 < size keeps the bound free of
        // unsigned subtraction.
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            auto modifier = key_modifier(kavra::text::to_lower(pieces[i]));
            if (!modifier)
                return Error(guillemets(pieces[i]) + " — не клавиша-модификатор (cmd, ctrl, alt, shift, win)");
            parsed.modifiers.emplace_back(*modifier);
        }
        auto key = chord_key(pieces.back());
        if (!key)
            return key.error();
        parsed.key = *key;
        chords.push_back(std::move(parsed));
    }
    // Reached with empty text and with text whose chords had no pieces.
    if (chords.empty())
        return Error("не задано, какие клавиши нажать (поле text)");
    return chords;
}

// `scroll_amount` as written: an integer clamped to 1..30; anything else (missing, a fraction,
// an exponent, an integer beyond the signed 64-bit range) the default 3.
std::int32_t scroll_amount(const Json& input)
{
    constexpr std::int32_t fallback = 3;
    auto it = input.find("scroll_amount");
    if (it == input.end())
        return fallback;
    // This test comes first because is_number_integer is true for unsigned values as well. Here 0
    // becomes 1 and 50 becomes 30, while 2^63 and above falls back to 3.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fallback;
        return value == 0 ? 1 : static_cast<std::int32_t>(std::min<std::uint64_t>(value, 30));
    }
    // Negative numbers end up here and are raised to 1.
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 1, 30));
    }
    return fallback;
}

std::string click_label(std::string_view action)
{
    if (action == "right_click")
        return "Правый клик";
    if (action == "middle_click")
        return "Средний клик";
    if (action == "double_click")
        return "Двойной клик";
    if (action == "triple_click")
        return "Тройной клик";
    return "Клик";
}

// The point is checked before the modifiers, so when both are wrong the error names the point.
Result<ComputerAction> parse_click(std::string_view action, const Json& input, const std::string& text,
                                   std::uint32_t width, std::uint32_t height)
{
    auto point = parse_point(input, "coordinate", width, height);
    if (!point)
        return point.error();
    auto modifiers = parse_modifier_list(text);
    if (!modifiers)
        return modifiers.error();
    Click click;
    click.point = *point;
    click.modifiers = std::move(*modifiers);
    if (action == "right_click")
        click.button = MouseButton::right;
    else if (action == "middle_click")
        click.button = MouseButton::middle;
    // Double and triple clicks differ from a left click in the count alone; like it, they keep the
    // default button of Click.
    click.count = action == "double_click" ? 2 : action == "triple_click" ? 3 : 1;
    std::string summary = click_label(action) + " в точке " + format_point(point->x, point->y) + ".";
    return ComputerAction{std::move(click), std::move(summary)};
}

Result<ComputerAction> parse_scroll(const Json& input, const std::string& text, std::uint32_t width,
                                    std::uint32_t height)
{
    auto point = parse_point(input, "coordinate", width, height);
    if (!point)
        return point.error();
    Scroll scroll;
    scroll.point = *point;
    const std::int32_t amount = scroll_amount(input);
    // A missing or non-string direction means down. A string has to match one of the four words
    // exactly, so "Up" is an error.
    std::string direction = "down";
    if (auto it = input.find("scroll_direction"); it != input.end() && it->is_string())
        direction = it->get<std::string>();
    // Down and right are positive: an amount of 5 with "up" gives vertical -5 and leaves
    // horizontal at its default.
    if (direction == "down")
        scroll.vertical = amount;
    else if (direction == "up")
        scroll.vertical = -amount;
    else if (direction == "right")
        scroll.horizontal = amount;
    else if (direction == "left")
        scroll.horizontal = -amount;
    else
        return Error("scroll_direction — up, down, left или right, а не " + guillemets(direction));
    auto modifiers = parse_modifier_list(text);
    if (!modifiers)
        return modifiers.error();
    scroll.modifiers = std::move(*modifiers);
    std::string summary = "Прокрутил в точке " + format_point(point->x, point->y) + ".";
    return ComputerAction{std::move(scroll), std::move(summary)};
}

}  // namespace

// Expects a name already in lower case; the callers in this file lower it first.
std::optional<NamedKey> key_modifier(std::string_view lower_name)
{
    for (const KeyName& entry : modifier_names)
        if (entry.name == lower_name)
            return entry.key;
    return std::nullopt;
}

// Accepts "+" and spaces alike, so "ctrl+shift", "ctrl shift" and "ctrl + shift" give the same two
// keys. Empty text gives an empty list, not an error, because clicks and scrolling need no
// modifiers.
Result<std::vector<InputKey>> parse_modifier_list(std::string_view text)
{
    std::vector<InputKey> modifiers;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("+ ", start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view piece = kavra::text::trim(text.substr(start, end - start));
        if (!piece.empty()) {
            auto modifier = key_modifier(kavra::text::to_lower(piece));
            if (!modifier)
                return Error(guillemets(piece) + " — не клавиша-модификатор");
            modifiers.emplace_back(*modifier);
        }
        start = end + 1;
    }
    return modifiers;
}

Result<Point> parse_point(const Json& input, std::string_view field, std::uint32_t shot_width,
                          std::uint32_t shot_height)
{
    const std::string name(field);
    const Json* value = nullptr;
    if (input.is_object())
        if (auto it = input.find(name); it != input.end())
            value = &*it;
    if (value == nullptr || !value->is_array())
        return Error("нужно поле " + guillemets(field) + ": [x, y] в пикселях снимка");
    // Elements that are not numbers are passed over before counting: [10, null, 20] reads as 10,
    // 20, while [10, "20"] leaves one number and fails.
    std::vector<double> numbers;
    for (const Json& element : *value)
        if (element.is_number())
            numbers.push_back(element.get<double>());
    if (numbers.size() != 2)
        return Error(guillemets(field) + " — это [x, y]");
    const double x = numbers[0];
    const double y = numbers[1];
    const double width = shot_width;
    const double height = shot_height;
    // Written as a negated range so that a NaN, for which each comparison is false, is refused
    // too. With a width of 1280, x = 1280.5 passes and becomes 1279 below, while 1281 is an error.
    if (!(x >= 0 && x < width + 1 && y >= 0 && y < height + 1))
        return Error("точка [" + shortest_decimal(x) + ", " + shortest_decimal(y) + "] за пределами снимка "
                     + std::to_string(shot_width) + "×" + std::to_string(shot_height));
    // A point up to one pixel beyond the far edge lands on the last pixel.
    return Point{std::min(x, width - 1), std::min(y, height - 1)};
}

// Rounds halves away from zero, so 10.5 is shown as 11. This affects the summary text; the action
// keeps its fractions.
std::string format_point(double x, double y)
{
    return std::to_string(std::llround(x)) + ", " + std::to_string(std::llround(y));
}

// Gives the fewest digits that read back as the same double, without an exponent: 0.5 stays "0.5"
// and 1e21 is written out with its 21 zeros. The largest double has 309 digits and the smallest
// needs 324 decimals, so 400 characters are enough.
std::string shortest_decimal(double value)
{
    if (value == 0)
        return "0";  // also for -0
    std::array<char, 400> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (ec != std::errc())
        return std::to_string(value);
    return std::string(buffer.data(), end);
}

// The summary is worded as if the action had already happened, so it holds once the caller has
// carried the action out.
Result<ComputerAction> parse_computer_action(std::string_view action, const Json& input, std::uint32_t shot_width,
                                             std::uint32_t shot_height)
{
    // Input that is not an object is treated as one without fields, so the error names the field
    // that is needed. The empty object is static because `fields` is a reference to it.
    static const Json no_fields = Json::object();
    const Json& fields = input.is_object() ? input : no_fields;
    const std::string text = text_field(fields);
    if (action == "left_click" || action == "right_click" || action == "middle_click" || action == "double_click"
        || action == "triple_click")
        return parse_click(action, fields, text, shot_width, shot_height);
    if (action == "mouse_move") {
        auto point = parse_point(fields, "coordinate", shot_width, shot_height);
        if (!point)
            return point.error();
        std::string summary = "Мышь в точке " + format_point(point->x, point->y) + ".";
        return ComputerAction{MoveMouse{*point}, std::move(summary)};
    }
    if (action == "left_click_drag") {
        auto from = parse_point(fields, "start_coordinate", shot_width, shot_height);
        if (!from)
            return from.error();
        auto to = parse_point(fields, "coordinate", shot_width, shot_height);
        if (!to)
            return to.error();
        std::string summary =
            "Перетащил из " + format_point(from->x, from->y) + " в " + format_point(to->x, to->y) + ".";
        return ComputerAction{Drag{*from, *to}, std::move(summary)};
    }
    if (action == "type") {
        if (text.empty())
            return Error("нужно поле «text» — что ввести");
        // The limit applies to characters, not bytes: "привет" counts as 6 although it takes 12
        // bytes. A text of exactly type_limit_chars is accepted.
        const std::size_t count = kavra::text::char_count(text);
        if (count > type_limit_chars)
            return Error("за один раз — не больше " + std::to_string(type_limit_chars) + " символов");
        std::string summary = "Ввёл " + std::to_string(count) + " симв.";
        return ComputerAction{Type{text}, std::move(summary)};
    }
    if (action == "key") {
        auto chords = parse_key_chords(text);
        if (!chords)
            return chords.error();
        // The summary repeats the text as it was written, not the keys it was resolved to: "cmd+c"
        // stays "cmd+c" although Control is pressed.
        return ComputerAction{Key{std::move(*chords)}, "Нажал " + text + "."};
    }
    if (action == "scroll")
        return parse_scroll(fields, text, shot_width, shot_height);
    return Error("неизвестное действие " + guillemets(action) + ": " + action_list);
}

}  // namespace kavra::computer
