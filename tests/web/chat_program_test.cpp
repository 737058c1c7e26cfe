// The chat harness of the main page in the real program: a question typed into the window goes
// to a model played by the scripted server, and the chat file follows the answer.

#include "web/web_driver.hpp"

#include "support/scripted_http_server.hpp"

namespace kavra::test {
namespace {

class ChatProgramTest : public WebProgramTest, public testing::WithParamInterface<const char*> {};

const Json* message_with(const Json& chat, const std::string& role)
{
    for (const auto& message : chat["messages"]) {
        if (message.value("role", "") == role)
            return &message;
    }
    return nullptr;
}

TEST_P(ChatProgramTest, AQuestionTypedInTheWindowIsAnsweredByTheModel)
{
    const std::string theme = GetParam();
    HeldBody answer;
    ScriptedHttpServer model(answering_titles("Приветствие", [&](const RecordedRequest& request, std::size_t) {
        if (!request.target.ends_with("/chat/completions"))
            return ScriptedReply::json(404, R"({"error":{"message":"not here"}})");
        ScriptedReply reply = ScriptedReply::sse({openai_delta("Здравствуйте")});
        reply.held = answer;
        return reply;
    }));
    seed({{"provider_save", Json{{"provider", local_provider(model.base())}}},
          {"settings_set", Json{{"patch", Json{{"theme", theme}}}}}});
    start();

    // The built main page, not the test page the other live checks embed: its question line is
    // drawn (and focused from the start).
    wait_for_page(theme);
    type("Привет");
    key("Return");

    ASSERT_TRUE(wait_answer_requests(model, 1));
    auto body = answer_requests(model).front();
    EXPECT_EQ(body.value("model", ""), "fake-model");
    ASSERT_FALSE(user_texts(body).empty()) << body.dump();
    EXPECT_EQ(user_texts(body).back(), "Привет") << body.dump();

    // While the model holds its answer, the chat file holds the question and a streaming answer.
    ASSERT_TRUE(eventually([&] {
        auto stored = chats();
        if (stored.size() != 1)
            return false;
        const Json* question = message_with(stored[0], "user");
        const Json* reply = message_with(stored[0], "assistant");
        return question && question->value("content", "") == "Привет" && reply && reply->value("status", "") == "streaming";
    })) << (chats().empty() ? std::string("no chat") : chats()[0].dump());
    screenshot("chat-streaming-" + theme);

    answer.write(openai_delta(", чем помочь?"));
    answer.write(openai_finish());
    answer.release();
    ASSERT_TRUE(eventually([&] {
        auto stored = chats();
        const Json* reply = stored.size() == 1 ? message_with(stored[0], "assistant") : nullptr;
        return reply && reply->value("status", "") == "done";
    })) << (chats().empty() ? std::string("no chat") : chats()[0].dump());
    Json chat = chats()[0];
    const Json& reply = *message_with(chat, "assistant");
    EXPECT_EQ(reply.value("content", ""), "Здравствуйте, чем помочь?") << reply.dump();
    EXPECT_EQ(reply.value("model", ""), "fake-model");
    EXPECT_EQ(chat.value("providerId", ""), "p1");
    EXPECT_EQ(chat.value("model", ""), "fake-model");
    // The title came from the same model, asked once beside the one answer.
    EXPECT_TRUE(eventually([&] { return chats()[0].value("title", "") == "Приветствие"; })) << chats()[0].dump();
    EXPECT_EQ(answer_requests(model).size(), 1u);
    EXPECT_EQ(model.requests().size(), 2u);
    // The answer shows in the window before the picture is taken.
    wait_for_still_screen();
    screenshot("chat-done-" + theme);
    EXPECT_EQ(program().stop(), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Themes, ChatProgramTest,
                         testing::Values("light", "dark"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace kavra::test
