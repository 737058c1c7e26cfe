// The chat view in the real program: a question sent while an answer streams waits in the queue,
// or, when steering, reaches the running answer's next model call.

#include "web/web_driver.hpp"

#include "support/scripted_http_server.hpp"

namespace kavra::test {
namespace {

class ChatViewProgramTest : public WebProgramTest {
protected:
    std::vector<Json> seed_model(const ScriptedHttpServer& model, const std::string& theme, const std::string& interaction)
    {
        return seed({{"provider_save", Json{{"provider", local_provider(model.base())}}},
                     {"settings_set", Json{{"patch", Json{{"theme", theme}, {"interaction", interaction}}}}}});
    }

    bool last_answer_done()
    {
        auto stored = chats();
        if (stored.size() != 1 || stored[0]["messages"].empty())
            return false;
        const auto& last = stored[0]["messages"].back();
        return last.value("role", "") == "assistant" && last.value("status", "") == "done";
    }
};

class QueueProgramTest : public ChatViewProgramTest, public testing::WithParamInterface<const char*> {};

TEST_P(QueueProgramTest, AQuestionSentDuringAnAnswerWaitsForItsEnd)
{
    const std::string theme = GetParam();
    HeldBody first;
    // Whether the first answer had ended when the queued question reached the model.
    std::atomic<bool> first_ended{false};
    std::atomic<bool> asked_after_the_end{false};
    ScriptedHttpServer model(answering_titles("Тестовый чат", [&](const RecordedRequest& request, std::size_t) {
        if (!request.target.ends_with("/chat/completions"))
            return ScriptedReply::json(404, R"({"error":{"message":"not here"}})");
        auto body = Json::parse(request.body, nullptr, false);
        auto texts = user_texts(body);
        if (!texts.empty() && texts.back() == "Второй") {
            asked_after_the_end = first_ended.load();
            return ScriptedReply::sse({openai_delta("Второй ответ.") + openai_finish()});
        }
        ScriptedReply reply = ScriptedReply::sse({openai_delta("Первый ответ")});
        reply.held = first;
        return reply;
    }));
    seed_model(model, theme, "queue");
    start();
    wait_for_page(theme);
    type("Первый");
    key("Return");
    ASSERT_TRUE(wait_answer_requests(model, 1));
    type("Второй");
    key("Return");
    // The page has acted on the key once it stops drawing the new queue entry.
    wait_for_still_screen();
    EXPECT_EQ(answer_requests(model).size(), 1u) << "the queued question went out while the first answer streamed";
    screenshot("queue-waiting-" + theme);

    // The answer ends with the finish written here, and the program may ask the queued question
    // before this thread runs again: the end is marked first.
    first_ended = true;
    first.write(openai_delta(" готов.") + openai_finish());
    first.release();
    ASSERT_TRUE(eventually([&] { return answer_requests(model).size() >= 2; }));
    EXPECT_TRUE(asked_after_the_end) << "the queued question went out while the first answer streamed";
    auto second = answer_requests(model)[1];
    ASSERT_FALSE(user_texts(second).empty());
    EXPECT_EQ(user_texts(second).back(), "Второй");
    ASSERT_TRUE(eventually([&] { return last_answer_done(); }));
    Json chat = chats()[0];
    std::vector<std::string> questions;
    for (const auto& message : chat["messages"]) {
        if (message.value("role", "") == "user")
            questions.push_back(message.value("content", ""));
    }
    EXPECT_EQ(questions, (std::vector<std::string>{"Первый", "Второй"})) << chat.dump();
    screenshot("queue-done-" + theme);
    EXPECT_EQ(program().stop(), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Themes, QueueProgramTest, testing::Values("light", "dark"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_F(ChatViewProgramTest, SteeringReachesTheNextModelCallAsANote)
{
    auto file = home() / "a.txt";
    write_file(file, "alpha\n");
    HeldBody first;
    ScriptedHttpServer model(answering_titles("Тестовый чат", [&](const RecordedRequest& request, std::size_t index) {
        if (!request.target.ends_with("/chat/completions"))
            return ScriptedReply::json(404, R"({"error":{"message":"not here"}})");
        if (index > 0)
            return ScriptedReply::sse({openai_delta("Прочитал и учёл.") + openai_finish()});
        // The turn that reads the file stays open until the test lets it end.
        std::string turn = openai_tool_call("t1", "Read", Json{{"file_path", file.string()}});
        ScriptedReply reply = ScriptedReply::sse({turn.substr(0, turn.find("\n\n") + 2)});
        reply.held = first;
        return reply;
    }));
    seed_model(model, "light", "steer");
    // The program tells on its output when it has taken the note: a test switch.
    use_test_switches();
    start();
    wait_for_page("light");
    type("Прочитай a.txt");
    key("Return");
    ASSERT_TRUE(wait_answer_requests(model, 1));
    type("Второй");
    key("Return");
    // The turn ends only once the program holds the note: before that, the note would wait for
    // a model call that never comes, and the check would pass or fail on the page's speed.
    ASSERT_TRUE(eventually([&] { return log().find("steer taken") != std::string::npos; })) << log();
    Json finish = {{"choices", Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "tool_calls"}}})}};
    first.write("data: " + finish.dump() + "\n\ndata: [DONE]\n\n");
    first.release();

    ASSERT_TRUE(eventually([&] { return answer_requests(model).size() >= 2; }));
    auto texts = user_texts(answer_requests(model)[1]);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.find("Второй") != std::string::npos; }))
        << answer_requests(model)[1].dump();
    ASSERT_TRUE(eventually([&] { return last_answer_done(); }));
    Json chat = chats()[0];
    bool noted = false;
    for (const auto& message : chat["messages"]) {
        for (const auto& block : message.value("blocks", Json::array()))
            noted = noted || (block.value("type", "") == "note" && block.value("text", "") == "Второй");
    }
    EXPECT_TRUE(noted) << chat.dump();
    // The steering text went into the answer, not into a question of its own.
    EXPECT_EQ(std::count_if(chat["messages"].begin(), chat["messages"].end(),
                            [](const Json& m) { return m.value("role", "") == "user"; }),
              1);
    screenshot("steer-light");
    EXPECT_EQ(program().stop(), 0) << log();
}

}  // namespace
}  // namespace kavra::test
