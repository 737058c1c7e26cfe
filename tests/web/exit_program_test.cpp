// The real program's exit after a chat: SIGTERM ends it promptly, and what it wrote just before
// reads back whole.

#include "web/web_driver.hpp"

#include "support/scripted_http_server.hpp"

namespace kavra::test {
namespace {

class ExitProgramTest : public WebProgramTest {};

TEST_F(ExitProgramTest, EndsSoonAfterSigtermWithTheChatItWroteIntact)
{
    ScriptedHttpServer model(answering_titles("Приветствие", [](const RecordedRequest& request, std::size_t) {
        if (!request.target.ends_with("/chat/completions"))
            return ScriptedReply::json(404, R"({"error":{"message":"not here"}})");
        return ScriptedReply::sse({openai_delta("Здравствуйте"), openai_finish()});
    }));
    seed({{"provider_save", Json{{"provider", local_provider(model.base())}}},
          {"settings_set", Json{{"patch", Json{{"theme", "light"}}}}}});
    start();
    wait_for_page("light");
    type("Привет");
    key("Return");
    ASSERT_TRUE(wait_answer_requests(model, 1));
    // The answer is written: the exit comes right after the chat file says so.
    const auto answered = [&] {
        auto stored = chats();
        if (stored.size() != 1)
            return false;
        for (const auto& message : stored[0]["messages"])
            if (message.value("role", "") == "assistant" && message.value("status", "") == "done")
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(answered)) << (chats().empty() ? std::string("no chat") : chats()[0].dump());

    // The program ends on the signal, with nothing left waiting on a hung step; how soon (within
    // two seconds) is measured by bench_app_idle, not here: a loaded machine stretches it.
    const std::optional<int> status = program().terminate(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the program did not end within a minute of SIGTERM";
    EXPECT_EQ(*status, 0) << log();

    // Nothing torn: the chat and the settings read back as written.
    auto stored = chats();
    ASSERT_EQ(stored.size(), 1u);
    bool question = false;
    bool reply = false;
    for (const auto& message : stored[0]["messages"]) {
        question = question || (message.value("role", "") == "user" && message.value("content", "") == "Привет");
        reply = reply || (message.value("role", "") == "assistant" && message.value("content", "") == "Здравствуйте");
    }
    EXPECT_TRUE(question && reply) << stored[0].dump();
    const Json settings = Json::parse(read_all(data_dir() / "settings.json"), nullptr, false);
    ASSERT_TRUE(settings.is_object());
    EXPECT_EQ(settings.value("theme", ""), "light");
}

}  // namespace
}  // namespace kavra::test
