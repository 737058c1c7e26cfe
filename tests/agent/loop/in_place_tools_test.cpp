#include <gtest/gtest.h>

#include "agent/runtime/plan_mode.hpp"
#include "agent/runtime/questions.hpp"
#include "agent/runtime/todos.hpp"
#include "loop_fakes.hpp"

namespace kavra::agent {
namespace {

using test::RecordingHost;

// GoogleTest builds a new fixture for each test, so recorded requests, events and replies never
// carry over between tests, though they do add up within one.
class InPlaceToolsTest : public ::testing::Test {
protected:
    InPlaceToolsTest()
    {
        params.chat_id = "c1";
        params.msg_id = "m1";
        // The watch starts in plan mode, and an approval publishes the new mode through it; tests
        // read it back to see whether the switch happened.
        params.mode = std::make_shared<ModeWatch>(PermissionMode::plan);
    }

    // The `mode` argument is what the tool is told at the call and is separate from the watch in
    // `params`, so a test can make the two differ.
    ToolOutcome exit_plan(const char* input, PermissionMode mode = PermissionMode::plan)
    {
        // Capturing by reference is fine because the coroutine finishes before this returns.
        return test::run_to_end<ToolOutcome>(
            [&] { return exit_plan_mode(params, host, "t1", Json::parse(input), mode); });
    }
    ToolOutcome ask(const char* input)
    {
        return test::run_to_end<ToolOutcome>([&] { return ask_user_question(host, "q1", Json::parse(input)); });
    }

    RunParams params = test::test_params();
    RecordingHost host;
};

TEST_F(InPlaceToolsTest, ExitPlanModeOutsidePlanOrWithoutPlanAsksNothing)
{
    // The watch still says plan here, so the refusal follows from the argument alone.
    auto outside = exit_plan(R"({"plan":"1. сделать"})", PermissionMode::default_mode);
    EXPECT_TRUE(outside.is_error);
    EXPECT_EQ(outside.text, "Режим плана уже выключен — просто выполняй работу.");
    // A missing plan, one of nothing but whitespace and one that is not a string all get the same
    // answer.
    for (const char* input : {R"({})", R"({"plan":"  \n"})", R"({"plan":5})"}) {
        SCOPED_TRACE(input);
        auto blank = exit_plan(input);
        EXPECT_TRUE(blank.is_error);
        EXPECT_EQ(blank.text, "не задан план (plan)");
    }
    // Neither refusal may bother the user: the host records every question it is asked.
    EXPECT_TRUE(host.asked.empty());
}

TEST_F(InPlaceToolsTest, ExitPlanModeApprovalSwitchesMode)
{
    // A reply is the decision, an optional note and optional answers; for a plan, the answers
    // carry the mode the user picked.
    host.replies.push_back(Reply{"allow", std::nullopt, Json{{"mode", "acceptEdits"}}});
    auto approved = exit_plan(R"({"plan":" План "})");
    EXPECT_FALSE(approved.is_error);
    EXPECT_EQ(approved.text, "План одобрен, режим «правки сами». Выполняй его по шагам, веди TodoWrite, в конце коротко "
                             "отчитайся.");
    EXPECT_EQ(approved.meta, Json::parse(R"({"mode":"acceptEdits"})"));
    // The user is shown the input as the model gave it, blanks around the plan included.
    EXPECT_EQ(host.asked.at(0), Json::parse(R"({"id":"t1","tool":"ExitPlanMode","input":{"plan":" План "}})"));
    EXPECT_EQ(host.events, std::vector<std::string>{R"({"type":"mode","chatId":"c1","mode":"acceptEdits"})"});
    EXPECT_EQ(params.mode->current(), PermissionMode::accept_edits);
}

TEST_F(InPlaceToolsTest, ExitPlanModeAnswers)
{
    struct Row {
        const char* name;
        Reply reply;
        bool is_error;
        const char* text;
        const char* meta;
        PermissionMode mode_after;
    };
    // Anything but a usable mode falls back to default on approval, and "always" approves just as
    // "allow" does. A reply with an empty decision counts as a refusal, and a refusal leaves the
    // mode at plan.
    const Row rows[] = {
        {"plan asked again gives default", Reply{"allow", std::nullopt, Json{{"mode", "plan"}}}, false,
         "План одобрен, режим «спрашивать». Выполняй его по шагам, веди TodoWrite, в конце коротко отчитайся.",
         R"({"mode":"default"})", PermissionMode::default_mode},
        {"no answers gives default", Reply{"always", std::nullopt, std::nullopt}, false,
         "План одобрен, режим «спрашивать». Выполняй его по шагам, веди TodoWrite, в конце коротко отчитайся.",
         R"({"mode":"default"})", PermissionMode::default_mode},
        {"deny with a blank note", Reply{"deny", std::string("   "), std::nullopt}, true,
         "Пользователь не одобрил план. Спроси, что поменять.", R"({"denied":true})", PermissionMode::plan},
        {"deny with a note", Reply{"deny", std::string(" добавь тесты "), std::nullopt}, true,
         "Пользователь просит доработать план: добавь тесты", R"({"denied":true})", PermissionMode::plan},
        {"question went away", Reply{}, true, "Пользователь не одобрил план. Спроси, что поменять.", R"({"denied":true})",
         PermissionMode::plan},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Approved rows leave the shared watch in default mode, so it is put back to plan;
        // otherwise the deny rows after them would find the wrong mode.
        params.mode->publish(PermissionMode::plan);
        host.replies.push_back(row.reply);
        auto outcome = exit_plan(R"({"plan":"шаги"})");
        EXPECT_EQ(outcome.is_error, row.is_error);
        EXPECT_EQ(outcome.text, row.text);
        EXPECT_EQ(outcome.meta, Json::parse(row.meta));
        EXPECT_EQ(params.mode->current(), row.mode_after);
    }
}

TEST_F(InPlaceToolsTest, AskUserQuestion)
{
    const char* input = R"({"questions":[{"question":"Q1","options":[]},{"question":"Q2","options":[]}]})";
    // Answers are keyed by question text. The number 1 is left out of the text, giving "a, b", but
    // stays in the meta; Q2 has no entry and is reported as unanswered.
    host.replies.push_back(Reply{"allow", std::nullopt, Json{{"Q1", {"a", 1, "b"}}}});
    auto answered = ask(input);
    EXPECT_FALSE(answered.is_error);
    EXPECT_EQ(answered.text, "Ответы пользователя:\n— Q1: a, b\n— Q2: (нет ответа)\n");
    EXPECT_EQ(answered.meta, Json::parse(R"({"answers":{"Q1":["a",1,"b"]}})"));
    const Json expected_request{{"id", "q1"}, {"tool", "AskUserQuestion"}, {"input", Json::parse(input)}};
    EXPECT_EQ(host.asked.at(0), expected_request);

    // Both parts are needed: a deny is refused even with answers, and an allow is refused without
    // them.
    for (Reply reply : {Reply{"deny", std::nullopt, Json{{"Q1", "a"}}}, Reply{"allow", std::nullopt, std::nullopt}}) {
        host.replies.push_back(reply);
        auto refused = ask(input);
        EXPECT_TRUE(refused.is_error);
        EXPECT_EQ(refused.text, "Пользователь не стал отвечать. Продолжай по своему усмотрению или спроси иначе.");
        EXPECT_EQ(refused.meta, Json::parse(R"({"denied":true})"));
    }

    // Three questions have been asked by now, one answered and two refused; malformed input must
    // not add a fourth.
    const std::size_t asked = host.asked.size();
    for (const char* bad : {R"({})", R"({"questions":[]})", R"({"questions":"Q"})"}) {
        SCOPED_TRACE(bad);
        auto outcome = ask(bad);
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, "не заданы вопросы (questions)");
    }
    EXPECT_EQ(host.asked.size(), asked);
}

TEST_F(InPlaceToolsTest, TodoWriteStoresTheNormalisedList)
{
    // Each entry tries one rule: "done" is not a known status and becomes pending, a missing
    // activeForm is filled from the content, and an entry with blank content is dropped. That
    // leaves three tasks with one completed, hence "1 из 3".
    auto outcome = todo_write(host, Json::parse(R"({"todos":[
        {"content":"Собрать","status":"done"},
        {"content":"Тесты","status":"completed","activeForm":"Запускаю тесты"},
        {"content":" ","status":"pending"},
        {"content":"Отчёт","status":"in_progress"}]})"));
    EXPECT_FALSE(outcome.is_error);
    EXPECT_EQ(outcome.text, "Список задач обновлён: выполнено 1 из 3. Продолжай по списку.");
    const Json list = Json::parse(R"([
        {"activeForm":"Собрать","content":"Собрать","status":"pending"},
        {"activeForm":"Запускаю тесты","content":"Тесты","status":"completed"},
        {"activeForm":"Отчёт","content":"Отчёт","status":"in_progress"}])");
    const Json expected_meta{{"todos", list}};
    EXPECT_EQ(outcome.meta, expected_meta);
    ASSERT_EQ(host.todos.size(), 1u);
    // The host receives the same normalised list as the meta, not the raw input.
    EXPECT_EQ(host.todos[0], list);

    auto refused = todo_write(host, Json::parse(R"({"todos":"x"})"));
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.text, "не задан список todos");
    // A refused call must leave the stored list alone, so the count stays at one.
    EXPECT_EQ(host.todos.size(), 1u);
}

}  // namespace
}  // namespace kavra::agent
