// The window frame in the real program: its keys reach the settings once each, and the command
// centre opens a stored chat that the composer then adds to.

#include "web/web_driver.hpp"

#include "support/scripted_http_server.hpp"

namespace kavra::test {
namespace {

class FrameProgramTest : public WebProgramTest {
protected:
    Json stored_settings() { return Json::parse(read_all(data_dir() / "settings.json"), nullptr, false); }

    bool stored_has(const char* key, const Json& value)
    {
        Json settings = stored_settings();
        return settings.is_object() && settings.contains(key) && settings[key] == value;
    }
};

TEST_F(FrameProgramTest, ZoomAndSidebarKeysActOncePerPress)
{
    ScriptedHttpServer model;
    seed({{"provider_save", Json{{"provider", local_provider(model.base())}}},
          {"settings_set", Json{{"patch", Json{{"theme", "light"}}}}}});
    start();
    wait_for_page("light");

    key("ctrl+equal");
    // 1.2 would mean that two handlers stepped the zoom.
    ASSERT_TRUE(eventually([&] { return stored_has("zoom", 1.1); })) << stored_settings().dump();
    key("ctrl+0");
    ASSERT_TRUE(eventually([&] { return stored_has("zoom", 1.0); })) << stored_settings().dump();

    key("ctrl+backslash");
    ASSERT_TRUE(eventually([&] { return stored_has("sidebar", false); })) << stored_settings().dump();
    key("ctrl+backslash");
    ASSERT_TRUE(eventually([&] { return stored_has("sidebar", true); })) << stored_settings().dump();
    screenshot("frame-keys-light");
    EXPECT_EQ(program().stop(), 0) << log();
}

TEST_F(FrameProgramTest, CommandCentreOpensAStoredChatThatTheComposerAddsTo)
{
    ScriptedHttpServer model(answering_titles("Тестовый чат", [](const RecordedRequest& request, std::size_t) {
        if (!request.target.ends_with("/chat/completions"))
            return ScriptedReply::json(404, R"({"error":{"message":"not here"}})");
        return ScriptedReply::sse({openai_delta("Принято.") + openai_finish()});
    }));
    const std::int64_t at = 1760000000000;
    Json chat = {{"id", "report"},   {"title", "Отчёт"}, {"providerId", "p1"},   {"model", "fake-model"},
                 {"pinned", false},  {"createdAt", at},  {"updatedAt", at},      {"messages", Json::array()}};
    Json other = {{"id", "other"},   {"title", "Другое"}, {"providerId", "p1"},  {"model", "fake-model"},
                  {"pinned", false}, {"createdAt", at + 1}, {"updatedAt", at + 1}, {"messages", Json::array()}};
    seed({{"provider_save", Json{{"provider", local_provider(model.base())}}},
          {"settings_set", Json{{"patch", Json{{"theme", "light"}}}}},
          {"local_chat_save", Json{{"chat", chat}}},
          {"local_chat_save", Json{{"chat", other}}}});
    start();
    wait_for_page("light");

    // Each step waits for the page to draw the last one: the command centre to open, its
    // list to show the chat, the chat to load into the view.
    key("ctrl+k");
    wait_for_still_screen();
    type("Отчёт");
    wait_for_still_screen();
    key("Return");
    wait_for_still_screen();
    type("ещё");
    key("Return");
    auto asked = [&] {
        for (const auto& stored : chats()) {
            if (stored.value("id", "") != "report")
                continue;
            for (const auto& message : stored["messages"]) {
                if (message.value("role", "") == "user" && message.value("content", "") == "ещё")
                    return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(eventually(asked)) << log();
    for (const auto& stored : chats()) {
        if (stored.value("id", "") == "other") {
            EXPECT_TRUE(stored["messages"].empty()) << stored.dump();
        }
    }
    EXPECT_EQ(program().stop(), 0) << log();
}

}  // namespace
}  // namespace kavra::test
