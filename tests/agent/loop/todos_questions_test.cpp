#include <gtest/gtest.h>

#include "agent/runtime/plan_mode.hpp"
#include "agent/runtime/questions.hpp"
#include "agent/runtime/todos.hpp"

namespace kavra::agent {
namespace {

TEST(Todos, NormalisesItems)
{
    // Six elements go in and three come out: blank content, a non-object and a numeric content are
    // dropped. The unknown status "done" becomes "pending". Content is trimmed, but a given
    // activeForm keeps its spaces; where it is missing or not a string, the trimmed content takes
    // its place.
    const Json input = Json::parse(R"({"todos": [
        {"content": "  Собрать  ", "status": "done"},
        {"content": "Тесты", "status": "completed", "activeForm": " Запускаю тесты "},
        {"content": "   ", "status": "pending"},
        "not an object",
        {"content": 5, "status": "pending"},
        {"content": "Отчёт", "status": "in_progress", "activeForm": 7}
    ]})");
    const auto list = normalise_todos(input);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->items, Json::parse(R"([
        {"activeForm": "Собрать", "content": "Собрать", "status": "pending"},
        {"activeForm": " Запускаю тесты ", "content": "Тесты", "status": "completed"},
        {"activeForm": "Отчёт", "content": "Отчёт", "status": "in_progress"}
    ])"));
    // Counted on the normalised status, so the item sent as "done" does not add to it.
    EXPECT_EQ(list->completed, 1u);
}

TEST(Todos, RefusesInputWithoutArray)
{
    for (const char* text : {R"({})", R"({"todos": {}})", R"({"todos": "a"})", R"([])"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(normalise_todos(Json::parse(text)));
    }
    // An array with no usable item is still a valid list, an empty one. Callers can thus tell it
    // from input that has no array.
    const auto empty = normalise_todos(Json::parse(R"({"todos": [1, {"content": ""}]})"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->items, Json::array());
}

TEST(Questions, FormatsAnswersPerQuestion)
{
    struct Row {
        const char* name;
        const char* questions;
        const char* answers;
        const char* text;
    };
    // Answers are looked up by the question's own text. In the third row the element 5 has no text
    // and counts as the question "", which is why the answer stored under "" is printed after an
    // empty name. String answers are not trimmed, so " Rust " leaves two spaces after the colon.
    const Row rows[] = {
        {"second unanswered, array joined without non-strings", R"([{"question": "Q1"}, {"question": "Q2"}])",
         R"({"Q1": ["a", 1, "b"]})", "Ответы пользователя:\n— Q1: a, b\n— Q2: (нет ответа)\n"},
        {"string answer kept as is", R"([{"question": "Язык?"}])", R"({"Язык?": " Rust "})",
         "Ответы пользователя:\n— Язык?:  Rust \n"},
        {"number answer and bad element", R"([{"question": "N"}, 5])", R"({"N": 3, "": "x"})",
         "Ответы пользователя:\n— N: (нет ответа)\n— : x\n"},
        {"answers not an object", R"([{"question": "Q"}])", R"(["Q"])", "Ответы пользователя:\n— Q: (нет ответа)\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(format_question_answers(Json::parse(row.questions), Json::parse(row.answers)), row.text);
    }
}

TEST(PlanMode, ApprovedModeAndLabels)
{
    struct Row {
        const char* name;
        const char* answers;
        PermissionMode mode;
        const char* label;
    };
    // Mode names are matched exactly, so "Bypass" falls back to asking while "bypass" does not. An
    // approved plan has to leave plan mode, hence "plan" also gives the default.
    const Row rows[] = {
        {"accept edits", R"({"mode": "acceptEdits"})", PermissionMode::accept_edits, "правки сами"},
        {"plan turns into default", R"({"mode": "plan"})", PermissionMode::default_mode, "спрашивать"},
        {"no answers", "null", PermissionMode::default_mode, "спрашивать"},
        {"unknown mode", R"({"mode": "Bypass"})", PermissionMode::default_mode, "спрашивать"},
        {"bypass", R"({"mode": "bypass"})", PermissionMode::bypass, "без вопросов"},
        {"guarded", R"({"mode": "guarded"})", PermissionMode::guarded, "сам, спросит при риске"},
        {"mode not a text", R"({"mode": 1})", PermissionMode::default_mode, "спрашивать"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto mode = approved_mode(Json::parse(row.answers));
        EXPECT_EQ(mode, row.mode);
        EXPECT_EQ(mode_label(mode), row.label);
    }
}

}  // namespace
}  // namespace kavra::agent
