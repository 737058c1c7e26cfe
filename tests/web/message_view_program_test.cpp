// The message view in the real program: model text that tries to run script or leave the page,
// and an agent run whose steps ask for consent, answered with keys, and whose edit is undone.

#include "web/web_driver.hpp"

#include <fstream>

#include "support/scripted_http_server.hpp"

namespace kavra::test {
namespace {

// The mock's answers that show the same screen as the program: its settings, providers and
// the one stored chat.
Json screen_of(const Json& settings, const Json& provider_view, const Json& chat)
{
    Json meta = chat;
    meta.erase("messages");
    return Json{{"settings_get", Json{{"value", settings}}},
                {"providers_list", Json{{"value", Json::array({provider_view})}}},
                {"local_chats_list", Json{{"value", Json::array({meta})}}},
                {"local_chat_get", Json{{"value", chat}}},
                {"ui_ready", Json{{"value", "/c/" + chat.value("id", "")}}}};
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class MessageViewProgramTest : public WebProgramTest {};

// The markdown safety table, with each script payload turned into a call that would change a
// setting through the program's own bridge.
TEST_F(MessageViewProgramTest, ModelTextRunsNoScriptAndItsLinksOpenOutside)
{
    std::ifstream table_file(KAVRA_TEST_SOURCE_DIR "/../web/tests/fixtures/markdown/safety.json");
    Json table = Json::parse(table_file, nullptr, false);
    ASSERT_TRUE(table.is_array() && !table.empty());
    const std::string pwn = "__KAVRA__.invoke('settings_set',{patch:{model:'pwned'}})";
    RefusingPort refusing;
    const std::string loopback = "http://127.0.0.1:" + std::to_string(refusing.port());
    const std::int64_t at = 1'780'000'000'000;
    Json messages = Json::array();
    messages.push_back(Json{{"id", "m0"}, {"role", "user"}, {"content", "Покажи ссылки"}, {"status", "done"}, {"createdAt", at}});
    for (const auto& row : table) {
        std::string text = replace_all(row["markdown"].get<std::string>(), "__x=1", pwn);
        text = replace_all(replace_all(text, "{site}", "https://kavra.example"), "{loopback}", loopback);
        messages.push_back(Json{{"id", "s" + std::to_string(messages.size())},
                                {"role", "assistant"},
                                {"content", "**" + row["name"].get<std::string>() + "**\n\n" + text},
                                {"status", "done"},
                                {"createdAt", at}});
    }
    // The chat opens scrolled to its end, where the link to click is. Its label wraps over ten
    // lines of a heading: WebKit lays the page out some tens of pixels off Chromium's, where the
    // click's point is learnt.
    std::string label;
    for (int i = 0; i < 15; ++i)
        label += "Большая ссылка на пример ";
    messages.push_back(Json{{"id", "m1"},
                            {"role", "assistant"},
                            {"content", "# [" + label + "](https://example.test/x)"},
                            {"status", "done"},
                            {"createdAt", at}});
    Json chat = {{"id", "c1"},          {"title", "Ссылки"}, {"providerId", "p1"},  {"model", "fake-model"},
                 {"pinned", false},     {"createdAt", at},   {"updatedAt", at},     {"messages", messages}};
    ScriptedHttpServer model;
    auto opened = record_opened_addresses();
    auto seeded = seed({{"provider_save", Json{{"provider", local_provider(model.base())}}},
                        {"settings_set", Json{{"patch", Json{{"theme", "light"}}}}},
                        {"local_chat_save", Json{{"chat", chat}}}});
    start({"kavra://open/c/c1"});
    wait_for_page("light");

    // The list may still be short of its end while pictures and formulas settle: "Вниз" first.
    Json boxes = locate(screen_of(seeded[1]["result"], seeded[0]["result"], chat),
                        Json::array({Json{{"box", "h1 a"}}, Json{{"scroll", ".chat-scroll"}, {"by", -400}},
                                     Json{{"box", "[aria-label='Вниз']"}}}));
    ASSERT_EQ(boxes.size(), 2u);
    click(boxes[1]);
    click(boxes[0]);
    EXPECT_TRUE(eventually([&] { return read_all(opened).find("https://example.test/x") != std::string::npos; }))
        << read_all(opened);
    // The page is still the chat: one window, its question box still drawn.
    EXPECT_EQ(visible_windows(program().pid()).size(), 1u);
    EXPECT_GE(screen_pixels(page_colour("light").colour), page_colour("light").pixels);
    screenshot("markdown-safety-light");
    EXPECT_EQ(program().stop(), 0) << log();
    EXPECT_EQ(read_all(data_dir() / "settings.json").find("pwned"), std::string::npos);
    EXPECT_EQ(read_all(opened), "https://example.test/x\n");
}

class AgentStepsProgramTest : public MessageViewProgramTest, public testing::WithParamInterface<const char*> {};

TEST_P(AgentStepsProgramTest, ConsentByKeysAndUndoOfTheEdit)
{
    const std::string theme = GetParam();
    auto file = home() / "a.txt";
    write_file(file, "alpha\n");
    std::vector<std::string> turns = {
        openai_tool_call("t1", "Read", Json{{"file_path", file.string()}}),
        openai_tool_call("t2", "Edit", Json{{"file_path", file.string()}, {"old_string", "alpha"}, {"new_string", "beta"}}),
        openai_tool_call("t3", "Bash", Json{{"command", "ls"}, {"description", "Список"}}),
        openai_delta("Готово: поправил a.txt.") + openai_finish(),
    };
    ScriptedHttpServer model(answering_titles("Тестовый чат", [&](const RecordedRequest& request, std::size_t index) {
        if (!request.target.ends_with("/chat/completions"))
            return ScriptedReply::json(404, R"({"error":{"message":"not here"}})");
        return ScriptedReply::sse({turns[std::min(index, turns.size() - 1)]});
    }));
    auto seeded = seed({{"provider_save", Json{{"provider", local_provider(model.base())}}},
                        {"settings_set", Json{{"patch", Json{{"theme", theme}}}}}});
    start();
    wait_for_page(theme);
    type("Поправь a.txt");
    key("Return");

    // The Edit asks; the question line keeps the focus until a click on the message list. The
    // click goes to the list's empty margin left of the messages: in the middle it can land on
    // the next card's «Выполнить», which answers that card once whatever key follows.
    ASSERT_TRUE(wait_answer_requests(model, 2));
    const auto [width, height] = window_size();
    const double margin_x = width * 0.26;
    const double middle_y = height / 2.0;
    ASSERT_TRUE(answer_until(
        model, [&] { click(margin_x, middle_y); }, [&] { key("1"); }, 3)) << "the edit was not applied";
    EXPECT_EQ(read_all(file), "beta\n");
    // The command asks with the offer to allow `ls` in this chat: key 2.
    ASSERT_TRUE(answer_until(
        model, [&] { click(margin_x, middle_y); }, [&] { key("2"); }, 4)) << "the command was not allowed";


    ASSERT_TRUE(eventually([&] {
        auto stored = chats();
        if (stored.size() != 1)
            return false;
        const auto& messages = stored[0]["messages"];
        return !messages.empty() && messages.back().value("status", "") == "done";
    })) << (chats().empty() ? std::string("no chat") : chats()[0].dump());
    Json chat = chats()[0];
    EXPECT_EQ(chat.value("allow", Json::array()), Json::array({"Bash(ls:*)"})) << chat.dump();
    screenshot("agent-steps-" + theme);

    // Undo the edit: the button of the change summary, then the confirmation.
    Json boxes = locate(screen_of(seeded[1]["result"], seeded[0]["result"], chat),
                        Json::array({Json{{"box", "[data-testid=change-summary] button:has-text('Отменить')"}},
                                     Json{{"click", "[data-testid=change-summary] button:has-text('Отменить')"}},
                                     Json{{"box", "button:has-text('Да, вернуть')"}}}),
                        theme);
    ASSERT_EQ(boxes.size(), 2u);
    click(boxes[0]);
    EXPECT_TRUE(eventually([&] {
        click(boxes[1]);
        return read_all(file) == "alpha\n";
    }, std::chrono::seconds(20))) << read_all(file);
    screenshot("agent-steps-undone-" + theme);
    EXPECT_EQ(program().stop(), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Themes, AgentStepsProgramTest, testing::Values("light", "dark"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace kavra::test
