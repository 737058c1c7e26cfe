/*
 * Checks parse_computer_action, which turns an action name, a JSON input and the size of a
 * screenshot into a typed action with a Russian summary, or into an error. The tests pick the
 * expected alternative out of the act variant and compare its fields, then the summary. Errors and
 * summaries are matched word for word, so changing a text means changing it here as well. Nothing
 * is clicked or typed; only the parsing is exercised.
 */
#include "computer/computer_action.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace kavra::computer {
namespace {

Result<ComputerAction> parse(std::string_view action, Json input, std::uint32_t width = 1280,
                             std::uint32_t height = 800)
{
    return parse_computer_action(action, input, width, height);
}

// Also checks that the summary repeats the text as given, before any names are normalised. On a
// refusal it returns no chords, so the caller's comparison fails as well.
std::vector<KeyChord> chords_of(const std::string& text)
{
    auto parsed = parse("key", Json{{"text", text}});
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message);
    if (!parsed)
        return {};
    EXPECT_EQ(parsed->summary, "Нажал " + text + ".");
    return std::get<Key>(parsed->act).chords;
}

// Letters and digits are expected as key codes equal to the upper-case ASCII character: t in the
// text becomes T, which is 84.
InputKey vk(char c)
{
    return VirtualKey{static_cast<std::uint16_t>(c)};
}

TEST(ComputerAction, KeyCombinations)
{
    using N = NamedKey;
    struct Row {
        const char* text;
        std::vector<KeyChord> chords;
    };
    // Whitespace separates chords unless it stands next to a plus, and then it is ignored, even a
    // tab or the wide space U+3000. A plus in the place of a key is the key itself, so ctrl++ is
    // control with +. A modifier standing alone is pressed as a key. Names ignore case, and cmd
    // and ⌘ both mean control while super means meta. ASCII letters and digits become key codes;
    // other characters such as / and Ж stay characters.
    const Row rows[] = {
        {"ctrl+shift+t", {KeyChord{{N::control, N::shift}, vk('T')}}},
        {"cmd+c", {KeyChord{{N::control}, vk('C')}}},
        {"Return", {KeyChord{{}, N::enter}}},
        {"RETURN", {KeyChord{{}, N::enter}}},
        {"ctrl++", {KeyChord{{N::control}, U'+'}}},
        {"++", {KeyChord{{}, U'+'}}},
        {"ctrl+a delete", {KeyChord{{N::control}, vk('A')}, KeyChord{{}, N::delete_key}}},
        {"ctrl+a\u3000+\tEnd", {KeyChord{{N::control}, vk('A')}, KeyChord{{}, N::end}}},
        {"Shift", {KeyChord{{}, N::shift}}},
        {"Ж", {KeyChord{{}, U'Ж'}}},
        {"/", {KeyChord{{}, U'/'}}},
        {"7", {KeyChord{{}, vk('7')}}},
        {"⌘+⇧+plus", {KeyChord{{N::control, N::shift}, U'+'}}},
        {"super+F12", {KeyChord{{N::meta}, N::f12}}},
        {"super", {KeyChord{{}, N::meta}}},
        {"super+l", {KeyChord{{N::meta}, vk('L')}}},
        {"ALT+page_down", {KeyChord{{N::alt}, N::page_down}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(chords_of(row.text), row.chords);
    }
}

TEST(ComputerAction, RefusalsNameWhatIsWrong)
{
    const std::string no_keys = "не задано, какие клавиши нажать (поле text)";
    struct Row {
        const char* name;
        std::string action;
        Json input;
        std::string error;
    };
    // Several rows hold two faults and fix which one is reported: a lacking coordinate comes
    // before a bad modifier, the start of a drag before its end, and a bad scroll direction before
    // a bad modifier. Unlike key names, action names and scroll directions are case-sensitive. A
    // coordinate that is an array with too few numbers gets a different error from one that is no
    // array at all.
    const Row rows[] = {
        {"lone plus", "key", Json{{"text", "+"}}, no_keys},
        {"spaces only", "key", Json{{"text", "   "}}, no_keys},
        {"no text", "key", Json::object(), no_keys},
        {"fn is no modifier", "key", Json{{"text", "fn+a"}},
         "«fn» — не клавиша-модификатор (cmd, ctrl, alt, shift, win)"},
        {"F13", "key", Json{{"text", "F13"}},
         "неизвестная клавиша «F13»: пиши как Return, Tab, Escape, Backspace, Delete, Space, Up, Down, Left, Right, "
         "Home, End, PageUp, PageDown, F1–F12, буква или цифра"},
        {"click beyond the edge", "left_click", Json{{"coordinate", {1921.5, 10}}},
         "точка [1921.5, 10] за пределами снимка 1920×1080"},
        {"negative", "left_click", Json{{"coordinate", {-1, 10}}}, "точка [-1, 10] за пределами снимка 1920×1080"},
        {"one number", "left_click", Json{{"coordinate", Json::array({10})}}, "«coordinate» — это [x, y]"},
        {"string coordinate", "left_click", Json{{"coordinate", "10,20"}},
         "нужно поле «coordinate»: [x, y] в пикселях снимка"},
        {"click modifier", "left_click", Json{{"coordinate", {1, 1}}, {"text", "shift a"}},
         "«a» — не клавиша-модификатор"},
        {"coordinate before modifier", "right_click", Json{{"text", "x"}},
         "нужно поле «coordinate»: [x, y] в пикселях снимка"},
        {"drag start first", "left_click_drag", Json::object(),
         "нужно поле «start_coordinate»: [x, y] в пикселях снимка"},
        {"drag end", "left_click_drag", Json{{"start_coordinate", {1, 1}}},
         "нужно поле «coordinate»: [x, y] в пикселях снимка"},
        {"type nothing", "type", Json{{"text", ""}}, "нужно поле «text» — что ввести"},
        {"type a number", "type", Json{{"text", 5}}, "нужно поле «text» — что ввести"},
        {"type too much", "type", Json{{"text", std::string(5001, 'a')}}, "за один раз — не больше 5000 символов"},
        {"scroll direction", "scroll", Json{{"coordinate", {1, 1}}, {"scroll_direction", "Up"}},
         "scroll_direction — up, down, left или right, а не «Up»"},
        {"scroll direction before modifiers", "scroll",
         Json{{"coordinate", {1, 1}}, {"scroll_direction", "x"}, {"text", "y"}},
         "scroll_direction — up, down, left или right, а не «x»"},
        {"unknown action", "drag", Json::object(),
         "неизвестное действие «drag»: screenshot, left_click, right_click, middle_click, double_click, "
         "triple_click, mouse_move, left_click_drag, type, key, scroll, wait, cursor_position"},
        {"case matters", "Left_click", Json{{"coordinate", {1, 1}}}, "неизвестное действие «Left_click»: screenshot, "
         "left_click, right_click, middle_click, double_click, triple_click, mouse_move, left_click_drag, type, key, "
         "scroll, wait, cursor_position"},
        {"input that is no object", "mouse_move", Json::array({1, 2}),
         "нужно поле «coordinate»: [x, y] в пикселях снимка"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parse(row.action, row.input, 1920, 1080);
        // ASSERT is needed here: reading error() from a successful result would not be valid.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, row.error);
    }
}

TEST(ComputerAction, PointsAreCheckedAndPulledOntoTheScreenshot)
{
    // A coordinate equal to the width or height is accepted and moved to the last pixel, so 1920
    // becomes 1919. Further out it is refused, as 1921.5 is in the test above.
    auto edge = parse("left_click", Json{{"coordinate", {1920, 1080}}}, 1920, 1080);
    ASSERT_TRUE(edge.has_value());
    EXPECT_EQ(std::get<Click>(edge->act).point, (Point{1919, 1079}));
    EXPECT_EQ(edge->summary, "Клик в точке 1919, 1079.");

    // Elements that are not numbers are skipped, so 10 and 20 become x and y although three
    // elements were given.
    auto mixed = parse("mouse_move", Json{{"coordinate", Json::array({10, "a", 20})}});
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(std::get<MoveMouse>(mixed->act).point, (Point{10, 20}));
    EXPECT_EQ(mixed->summary, "Мышь в точке 10, 20.");

    // The point keeps its fraction; rounding is done for the summary alone, where 639.5 reads as
    // 640 and 0.4 as 0.
    auto fraction = parse("mouse_move", Json{{"coordinate", {639.5, 0.4}}});
    ASSERT_TRUE(fraction.has_value());
    EXPECT_EQ(std::get<MoveMouse>(fraction->act).point, (Point{639.5, 0.4}));
    EXPECT_EQ(fraction->summary, "Мышь в точке 640, 0.");
}

TEST(ComputerAction, ClicksDragsTypingAndSummaries)
{
    struct Row {
        std::string action;
        MouseButton button;
        int count;
        std::string summary;
    };
    const Row rows[] = {
        {"left_click", MouseButton::left, 1, "Клик в точке 3, 4."},
        {"right_click", MouseButton::right, 1, "Правый клик в точке 3, 4."},
        {"middle_click", MouseButton::middle, 1, "Средний клик в точке 3, 4."},
        {"double_click", MouseButton::left, 2, "Двойной клик в точке 3, 4."},
        {"triple_click", MouseButton::left, 3, "Тройной клик в точке 3, 4."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.action);
        // For clicks the text field holds modifiers. They keep the order given, with case and
        // outer spaces ignored, and cmd again becomes control.
        auto parsed = parse(row.action, Json{{"coordinate", {3, 4}}, {"text", " Shift + cmd "}});
        ASSERT_TRUE(parsed.has_value());
        const Click& click = std::get<Click>(parsed->act);
        EXPECT_EQ(click.button, row.button);
        EXPECT_EQ(click.count, row.count);
        EXPECT_EQ(click.modifiers, (std::vector<InputKey>{NamedKey::shift, NamedKey::control}));
        EXPECT_EQ(parsed->summary, row.summary);
    }

    auto drag = parse("left_click_drag", Json{{"start_coordinate", {1, 2}}, {"coordinate", {30.6, 40}}});
    ASSERT_TRUE(drag.has_value());
    // 30.6 is rounded to 31, not cut to 30.
    EXPECT_EQ(drag->summary, "Перетащил из 1, 2 в 31, 40.");

    auto typed = parse("type", Json{{"text", "привет"}});
    ASSERT_TRUE(typed.has_value());
    // Counts characters and not bytes: the word has 6 letters but takes 12 bytes in UTF-8.
    EXPECT_EQ(typed->summary, "Ввёл 6 симв.");
    // The longest text that is accepted; 5001 characters are refused above.
    const std::string longest(5000, 'a');
    auto full = parse("type", Json{{"text", longest + ""}});
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(std::get<Type>(full->act).text, longest);
    auto spaced = parse("type", Json{{"text", " a\tb\n"}});
    ASSERT_TRUE(spaced.has_value());
    // Typed text is passed on untouched, since leading spaces, tabs and line breaks are part of
    // what is to be entered.
    EXPECT_EQ(std::get<Type>(spaced->act).text, " a\tb\n");
}

TEST(ComputerAction, ScrollAmountsAndDirections)
{
    struct Row {
        const char* name;
        Json extra;
        std::int32_t horizontal;
        std::int32_t vertical;
    };
    // Down and right are positive, up and left negative. Whole amounts are held between 1 and 30,
    // so 0 and -5 give 1 and 100 gives 30. An amount that is not a usable integer falls back to 3:
    // this includes 9223372036854775808, one past the signed 64-bit range, which is not treated as
    // a large value and capped. A direction that is no string means down, whereas an unknown
    // string is an error.
    const Row rows[] = {
        {"defaults", Json::object(), 0, 3},
        {"capped", Json{{"scroll_amount", 100}}, 0, 30},
        {"zero", Json{{"scroll_amount", 0}}, 0, 1},
        {"negative", Json{{"scroll_amount", -5}}, 0, 1},
        {"fraction", Json{{"scroll_amount", 2.5}}, 0, 3},
        {"string", Json{{"scroll_amount", "7"}}, 0, 3},
        {"huge", Json{{"scroll_amount", 9223372036854775808ULL}}, 0, 3},
        {"up", Json{{"scroll_direction", "up"}, {"scroll_amount", 2}}, 0, -2},
        {"left", Json{{"scroll_direction", "left"}, {"scroll_amount", 2}}, -2, 0},
        {"right", Json{{"scroll_direction", "right"}}, 3, 0},
        {"direction that is no string", Json{{"scroll_direction", 5}}, 0, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Json input = row.extra;
        // Added to a copy of each row's input because a scroll needs a point, which is not what
        // varies here.
        input["coordinate"] = {5, 6};
        auto parsed = parse("scroll", input);
        ASSERT_TRUE(parsed.has_value());
        const Scroll& scroll = std::get<Scroll>(parsed->act);
        EXPECT_EQ(scroll.horizontal, row.horizontal);
        EXPECT_EQ(scroll.vertical, row.vertical);
        EXPECT_EQ(parsed->summary, "Прокрутил в точке 5, 6.");
    }
}

TEST(ComputerAction, ShortestDecimal)
{
    EXPECT_EQ(shortest_decimal(1), "1");
    EXPECT_EQ(shortest_decimal(2.5), "2.5");
    EXPECT_EQ(shortest_decimal(10), "10");
    // Negative zero loses its sign.
    EXPECT_EQ(shortest_decimal(-0.0), "0");
    // Small values are written out in full, without an exponent.
    EXPECT_EQ(shortest_decimal(0.00001), "0.00001");
    EXPECT_EQ(shortest_decimal(-1), "-1");
}

}  // namespace
}  // namespace kavra::computer
