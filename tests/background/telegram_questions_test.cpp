// Agent events and asks of bot-started runs in Telegram: step lines, end texts, typing, the
// question messages with their buttons and the owner's presses, against the fake Bot API.

#include <atomic>

#include "agent/tools/executor.hpp"
#include "background/telegram_questions.hpp"
#include "telegram_bridge_fixture.hpp"

namespace kavra::test {
namespace {

using namespace llm::event;
namespace asio = boost::asio;

// Checks what the bot sends and answers for agent runs, down to the exact texts, button data and
// callback replies recorded by a fake Bot API. One group of tests emits agent events by hand into
// a single linked chat; the other scripts the fake model's turns, lets a run raise its own asks
// and presses the buttons as the owner. Delivery is asynchronous, so tests wait for a recorded
// call or text before they compare. Questions are numbered from 1 within a test and the number is
// part of the button data, so the order of asks decides what a press must carry.
const std::string bot_chat = "tgchat";

// Feeds hand-built events to the bridge with no run behind them, so a test controls their order
// and payload exactly. The helpers fill in the fields the bridge looks at and read back what the
// fake bot recorded.
class TelegramEvents : public TelegramBridgeTest {
protected:
    // The owner linked and the bot writing into `bot_chat`, where the test sends events.
    void start_linked(Timing timing = bridge_timing(), std::function<void(background::BotConfig&)> adjust = {})
    {
        start(timing);
        // The test's own adjustments run after the chat is set, so they can override it as well as
        // add settings such as `detail`.
        link_owner([&](background::BotConfig& config) {
            config.chat = bot_chat;
            if (adjust)
                adjust(config);
        });
    }
    // The type in the payload is overwritten, but a `chatId` already there is kept; that is how a
    // test sends an event for some other chat.
    void emit(const std::string& type, Json payload)
    {
        payload["type"] = type;
        if (!payload.contains("chatId"))
            payload["chatId"] = bot_chat;
        agent().emit(app(), type, dump_compact(payload));
    }
    // The message id is fixed at m1, while the ask itself is known by the `id` inside the request,
    // which a later "answered" event must repeat.
    void emit_ask(Json request) { emit("ask", Json{{"msgId", "m1"}, {"request", std::move(request)}}); }
    void emit_end(const std::string& status, Json error = nullptr, const std::string& msg = "m1")
    {
        emit("end", Json{{"msgId", msg}, {"status", status}, {"error", std::move(error)}, {"notes", Json::array()}});
    }
    // The last sendMessage body once `count` have been sent.
    Json sent(std::size_t count)
    {
        // `count` starts at 1, so sent(2) reads calls[1]. A timeout is recorded as a failure
        // without stopping the test, and the size check below then returns a null Json instead of
        // reading past the end.
        EXPECT_TRUE(wait_calls("sendMessage", count));
        auto calls = bot_.calls("sendMessage");
        return calls.size() >= count ? calls[count - 1] : Json();
    }
    // Flattens the keyboard row by row, so the layout is lost; tests that care about rows check
    // the size of `inline_keyboard` themselves.
    static std::vector<std::string> button_data(const Json& body)
    {
        std::vector<std::string> data;
        for (const auto& row : body["reply_markup"]["inline_keyboard"])
            for (const auto& button : row)
                data.push_back(button["callback_data"]);
        return data;
    }
    static std::vector<std::string> button_texts(const Json& body)
    {
        std::vector<std::string> texts;
        for (const auto& row : body["reply_markup"]["inline_keyboard"])
            for (const auto& button : row)
                texts.push_back(button["text"]);
        return texts;
    }
};

// Calls the text builder directly, with no bot running. The expected texts are still Markdown; the
// HTML form appears only in the sent messages of the next tests. The write row shows that the
// preview's path wins over the input's (/p/a.txt, not /in/a.txt), and the edit row that `created`
// does not turn an edit into a creation and that a missing diff leaves an empty block.
TEST(TelegramPermissionTexts, DescribeEachKindOfRequest)
{
    // Longer than the limit on purpose: of these 3000 characters the expected text keeps the first
    // 1500.
    std::string diff(3000, 'd');
    struct Row {
        const char* name;
        Json request;
        std::string text;
    } rows[] = {
        {"bash with reason",
         {{"tool", "Bash"}, {"input", {{"command", "ls -la"}, {"description", "список"}}}, {"why", "запись вне проекта"}},
         "🔐 Выполнить команду «список»?\n```\n$ ls -la\n```\nПочему спрашиваю: запись вне проекта"},
        {"bash without description", {{"tool", "Bash"}, {"input", {{"command", "make"}}}},
         "🔐 Выполнить команду?\n```\n$ make\n```"},
        {"write of a new file",
         {{"tool", "Write"}, {"input", {{"file_path", "/in/a.txt"}}}, {"preview", {{"path", "/p/a.txt"}, {"diff", diff}, {"created", true}}}},
         "🔐 Создать файл `/p/a.txt`?\n```diff\n" + std::string(1500, 'd') + "\n```"},
        {"edit", {{"tool", "Edit"}, {"input", {{"file_path", "/p/b.txt"}}}, {"preview", {{"created", true}}}},
         "🔐 Изменить файл `/p/b.txt`?\n```diff\n\n```"},
        {"read with reason", {{"tool", "Read"}, {"input", {{"file_path", "/etc/x"}}}, {"why", "чужая папка"}},
         "🔐 Прочитать /etc/x?\nПочему спрашиваю: чужая папка"},
        {"grep outside", {{"tool", "Grep"}, {"input", {{"path", "/etc"}}}}, "🔐 Прочитать вне папки проекта: /etc?"},
        {"mcp tool", {{"tool", "mcp__everything__echo"}, {"input", {{"message", "hi"}}}, {"mcp", {{"tool", "echo"}, {"server", "everything"}}}},
         "🔐 Вызвать «echo» (MCP-сервер «everything»)?\n```\n{\n  \"message\": \"hi\"\n}\n```"},
        {"browser eval", {{"tool", "Browser"}, {"input", {{"action", "eval"}, {"script", "1+1"}}}},
         "🔐 Выполнить скрипт на странице?\n```\n1+1\n```"},
        {"browser open", {{"tool", "Browser"}, {"input", {{"action", "open"}, {"url", "https://a.example"}}}},
         "🔐 Открыть в браузере https://a.example?"},
        {"web fetch", {{"tool", "WebFetch"}, {"input", {{"url", "https://b.example"}}}}, "🔐 Открыть страницу https://b.example?"},
        {"other", {{"tool", "Foo"}, {"input", Json::object()}}, "🔐 Разрешить Foo?"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(background::permission_text(row.request), row.text);
    }
}

// Follows one request to the wire: the code fence becomes a `pre` element, and the buttons carry
// the kind letter, the question number and the decision, as in p|1|allow.
TEST_F(TelegramEvents, PermissionMessageAfterHtmlWithItsButtons)
{
    start_linked();
    Json request = {{"id", "tu1"}, {"tool", "Bash"}, {"input", {{"command", "ls -la"}, {"description", "список"}}},
                    {"why", "запись вне проекта"}, {"rule", "Bash(ls:*)"}};
    emit_ask(request);
    Json body = sent(1);
    EXPECT_EQ(body["text"], "🔐 Выполнить команду «список»?\n<pre>$ ls -la\n</pre>\nПочему спрашиваю: запись вне проекта");
    EXPECT_EQ(body["parse_mode"], "HTML");
    EXPECT_EQ(button_texts(body), (std::vector<std::string>{"Разрешить", "Всегда в этом чате", "Отклонить"}));
    EXPECT_EQ(button_data(body), (std::vector<std::string>{"p|1|allow", "p|1|always", "p|1|deny"}));
    // The three permission buttons share one row, unlike the plan's, which get a row each.
    EXPECT_EQ(body["reply_markup"]["inline_keyboard"].size(), 1u);

    // The rule is what the "always" button would store, so without one only allow and deny are
    // offered. The first ask is still unanswered, yet the second gets number 2: numbers count
    // asks, not answers.
    request.erase("rule");
    request["id"] = "tu2";
    emit_ask(request);
    EXPECT_EQ(button_data(sent(2)), (std::vector<std::string>{"p|2|allow", "p|2|deny"}));

    // The file name becomes a `code` element, the fence's diff label disappears, and the 1500
    // character cut applies to the sent message too.
    Json write = {{"id", "tu3"}, {"tool", "Write"}, {"input", {{"file_path", "/p/a.txt"}}},
                  {"preview", {{"path", "/p/a.txt"}, {"diff", std::string(3000, 'd')}, {"created", true}}}};
    emit_ask(write);
    EXPECT_EQ(sent(3)["text"], "🔐 Создать файл <code>/p/a.txt</code>?\n<pre>" + std::string(1500, 'd') + "\n</pre>");
}

TEST_F(TelegramEvents, PlanAndQuestionMessages)
{
    start_linked();
    emit_ask({{"id", "pl"}, {"tool", "ExitPlanMode"}, {"input", {{"plan", "1. **сделать**"}}}});
    Json plan = sent(1);
    EXPECT_EQ(plan["text"], "📋 План готов:\n\n1. <b>сделать</b>");
    // Four rows for four buttons: the plan's longer labels stand one below another.
    EXPECT_EQ(plan["reply_markup"]["inline_keyboard"].size(), 4u);
    EXPECT_EQ(button_texts(plan), (std::vector<std::string>{"Начать: правки сами", "Начать: спросит при риске",
                                                            "Начать: спрашивать", "Доработать"}));
    EXPECT_EQ(button_data(plan), (std::vector<std::string>{"m|1|acceptEdits", "m|1|guarded", "m|1|default", "m|1|deny"}));

    // Ten options, one of them without a label, exercise both the limit and the fallback. Only the
    // first eight become buttons, and option 3 is shown as "?" but keeps its place, so the last
    // button's data is q|2|7.
    Json options = Json::array();
    for (int i = 0; i < 10; ++i)
        options.push_back(i == 3 ? Json{{"description", "без метки"}} : Json{{"label", "в" + std::to_string(i)}});
    emit_ask({{"id", "q"}, {"tool", "AskUserQuestion"},
              {"input", {{"questions", {{{"question", "Какой?"}, {"options", options}}}}}}});
    Json question = sent(2);
    EXPECT_EQ(question["text"], "❓ Какой?\n\nВыберите вариант или ответьте своим сообщением.");
    EXPECT_EQ(button_texts(question), (std::vector<std::string>{"в0", "в1", "в2", "?", "в4", "в5", "в6", "в7"}));
    EXPECT_EQ(button_data(question).front(), "q|2|0");
    EXPECT_EQ(button_data(question).back(), "q|2|7");
}

TEST_F(TelegramEvents, OtherChatsAndUnknownEventsSendNothing)
{
    // Step lines are switched on so that the foreign chat's Bash block would produce a message if
    // the chat were not filtered.
    start_linked(bridge_timing(), [](auto& config) { config.detail = "steps"; });
    emit("start", {{"chatId", "window-chat"}, {"msgId", "m1"}});
    emit("block", {{"chatId", "window-chat"}, {"msgId", "m1"}, {"block", {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}}});
    emit_ask({{"id", "x"}, {"tool", "Bash"}, {"input", {{"command", "ls"}}}});  // counted: the bot's chat
    emit("ask", {{"chatId", "window-chat"}, {"msgId", "m1"}, {"request", {{"id", "y"}, {"tool", "Bash"}}}});
    emit_end("stopped", nullptr, "m1");
    // This foreign end comes after the bot chat's own, so seeing the stop text does not prove it
    // was handled; the idle time below gives a wrong message the chance to appear before the
    // count.
    emit("end", {{"chatId", "window-chat"}, {"msgId", "m1"}, {"status", "done"}, {"error", nullptr}});
    ASSERT_TRUE(wait_text("⏹ Остановлено."));
    idle_for(std::chrono::milliseconds(100));
    auto texts = bot_.sent_texts();
    // Just the permission question and the stop text. Only the foreign chat had a "start", so no
    // current chat may be left either.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[0].starts_with("🔐"));
    EXPECT_FALSE(telegram().current_chat());
}

// An end event carries no answer text, so the bridge has to take it from the stored chat by
// message id. The three stored messages cover the ways that text can be put together.
TEST_F(TelegramEvents, EndTextsAndStepLines)
{
    start_linked(bridge_timing(), [](auto& config) { config.detail = "steps"; });
    chats::LocalChat chat;
    chat.meta.id = bot_chat;
    chat.meta.title = "📱 Telegram";
    chats::LocalMessage blocks;
    blocks.id = "m1";
    blocks.role = "assistant";
    blocks.status = "done";
    blocks.content = "весь текст";
    // Text blocks are trimmed, empty ones and tool blocks are skipped, and the rest is joined by a
    // blank line: " a ", "", a tool call and "b" give "a\n\nb". The `content` set above must not
    // show up, because there are blocks.
    blocks.blocks = {Json{{"type", "text"}, {"text", " a "}}, Json{{"type", "text"}, {"text", ""}},
                     Json{{"type", "tool_use"}, {"name", "Bash"}}, Json{{"type", "text"}, {"text", "b"}}};
    // Keeps the copied `content`, so the plain "Готово." expected below proves that content is no
    // fallback once a message has blocks.
    chats::LocalMessage tools_only = blocks;
    tools_only.id = "m2";
    tools_only.blocks = {Json{{"type", "tool_use"}, {"name", "Bash"}}};
    // With no blocks at all, `content` is the answer.
    chats::LocalMessage plain = blocks;
    plain.id = "m3";
    plain.blocks.clear();
    chat.messages = {blocks, tools_only, plain};
    // Must come before the end events, which look the messages up in the store.
    ASSERT_TRUE(store().save_chat(chat, std::nullopt));

    emit("start", {{"msgId", "m1"}});
    // The start is handled asynchronously; waiting here makes the later check that the end clears
    // the current chat meaningful.
    ASSERT_TRUE(wait_until([&] { return telegram().current_chat() == std::optional<std::string>(bot_chat); }));
    for (const char* command : {"ls", "pwd", "make"})
        emit("block", {{"msgId", "m1"}, {"block", {{"type", "tool_use"}, {"id", command}, {"name", "Bash"}, {"input", {{"command", command}}}}}});
    // A text block is not a step and must add no line to the three above.
    emit("block", {{"msgId", "m1"}, {"block", {{"type", "text"}, {"text", "не шаг"}}}});
    emit_end("done", nullptr, "m1");
    ASSERT_TRUE(wait_text("a\n\nb"));
    auto texts = bot_.sent_texts();
    // The three steps travel together in one message, and it goes out ahead of the answer.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "• Bash ls\n• Bash pwd\n• Bash make");
    EXPECT_FALSE(telegram().current_chat());

    struct Row {
        const char* name;
        std::function<void()> end;
        std::string text;
    } rows[] = {
        {"tool blocks only", [&] { emit_end("done", nullptr, "m2"); }, "Готово."},
        {"no blocks", [&] { emit_end("done", nullptr, "m3"); }, "весь текст"},
        {"missing message", [&] { emit_end("done", nullptr, "zz"); }, "Готово."},
        {"error", [&] { emit_end("error", "x"); }, "⚠️ Ответ не получен: x"},
        {"error without text", [&] { emit_end("error"); }, "⚠️ Ответ не получен: ошибка"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // "Готово." is expected in more than one row, so each row waits for the number of messages
        // to grow; waiting for the text alone could match an earlier row's message.
        std::size_t before = bot_.sent_texts().size();
        row.end();
        ASSERT_TRUE(wait_until([&] { return bot_.sent_texts().size() > before; }));
        EXPECT_EQ(bot_.sent_texts().back(), row.text);
    }
}

// The error text is sent for the event after the block, so once it arrives the block has been
// handled too, and a count of one means it gave no step line.
TEST_F(TelegramEvents, SummaryDetailSendsNoSteps)
{
    start_linked(bridge_timing(), [](auto& config) { config.detail = "summary"; });
    emit("block", {{"msgId", "m1"}, {"block", {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}}});
    emit_end("error", "x");
    ASSERT_TRUE(wait_text("⚠️ Ответ не получен: x"));
    EXPECT_EQ(bot_.sent_texts().size(), 1u);
}

TEST_F(TelegramEvents, TypingLoopFlushesStepsAndShowsTypingWhileARunIsCurrent)
{
    Timing timing = bridge_timing();
    timing.telegram_typing_tick = std::chrono::milliseconds(30);
    start_linked(timing, [](auto& config) { config.detail = "steps"; });
    // Several 30 ms ticks pass here with no run current, so a loop that showed typing regardless
    // would be caught.
    idle_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(bot_.calls("sendChatAction").empty());
    emit("start", {{"msgId", "m1"}});
    // No end event follows in this test, so the step line can only be sent by the loop's own
    // flush.
    emit("block", {{"msgId", "m1"}, {"block", {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}}});
    ASSERT_TRUE(wait_text("• Bash ls"));
    // Three calls show that typing is repeated for as long as the run is current, not sent once at
    // its start.
    ASSERT_TRUE(wait_calls("sendChatAction", 3));
    EXPECT_EQ(bot_.calls("sendChatAction").front(), (Json{{"chat_id", owner_id}, {"action", "typing"}}));
}

TEST_F(TelegramEvents, AnsweredElsewhereClearsTheButtons)
{
    start_linked();
    emit_ask({{"id", "tu1"}, {"tool", "Bash"}, {"input", {{"command", "ls"}}}});
    ASSERT_TRUE(wait_calls("sendMessage", 1));
    // Events are handled in order: the message id is noted before "answered" is looked at.
    emit("answered", {{"msgId", "m1"}, {"id", "tu1"}});
    ASSERT_TRUE(wait_calls("editMessageReplyMarkup", 1));
    // The edit has to name the message the question was sent as; an empty keyboard is what takes
    // the buttons away.
    EXPECT_EQ(bot_.calls("editMessageReplyMarkup").front(),
              (Json{{"chat_id", owner_id}, {"message_id", 100}, {"reply_markup", {{"inline_keyboard", Json::array()}}}}));
    EXPECT_EQ(telegram().pending_questions(), 0u);
}

// The rows depend on their order, since the first one uses up question 1. Data that cannot be read
// as a question (no number, letters, or 99999999999, which exceeds 32 bits) is answered
// "Устарело". A readable number with no record, such as 7, counts as already answered.
TEST_F(TelegramEvents, StaleAndForgedPresses)
{
    start_linked();
    telegram().register_question({.chat_id = "gone", .ask_id = "a1"});  // 1, permission
    struct Row {
        const char* data;
        std::string answer;
    } rows[] = {
        {"x|1|allow", "Устарело"},     // wrong letter: the record is removed all the same
        {"p|1|allow", "На это уже ответили"},
        {"p|abc|allow", "Устарело"},
        {"p|99999999999|allow", "Устарело"},
        {"p", "Устарело"},
        {"p|7|allow", "На это уже ответили"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data);
        // The same answer comes up in several rows, so a new one is recognised by the growing
        // count and only then compared.
        std::size_t before = callback_answers().size();
        press(row.data);
        ASSERT_TRUE(wait_until([&] { return callback_answers().size() > before; }));
        EXPECT_EQ(callback_answers().back(), row.answer);
    }
    // Every press loses its buttons, whatever the answer.
    ASSERT_TRUE(wait_calls("editMessageReplyMarkup", std::size(rows)));
}

TEST_F(TelegramEvents, QuestionCounterWrapsToOne)
{
    start_linked();
    // The largest 32-bit value. The counter holds the next number to hand out: this one is given
    // as it is, then numbering goes on at 1, so 0 is not used.
    telegram().set_question_counter(4294967295u);
    EXPECT_EQ(telegram().register_question({}), 4294967295u);
    EXPECT_EQ(telegram().register_question({}), 1u);
    EXPECT_EQ(telegram().register_question({}), 2u);
}

// Runs in the bot's chat, started by a text or by agent_start, with a recording Bash arm.
class TelegramRuns : public TelegramEvents {
protected:
    TelegramRuns()
        : bash_(agent::arm_bash, [this](const agent::ToolCallContext&, const agent::ToolCall& call)
                                     -> asio::awaitable<agent::ToolOutcome> {
            ++bash_calls;
            co_return agent::ToolOutcome::ok("файлы: " + call.input.value("command", ""), Json());
        })
    {
    }

    // The buttons' data of the last message with buttons.
    std::vector<std::string> last_buttons()
    {
        // Searches from the newest message back and skips those without a keyboard, such as step
        // lines and answers.
        auto calls = bot_.calls("sendMessage");
        for (auto at = calls.rbegin(); at != calls.rend(); ++at)
            if (at->contains("reply_markup"))
                return button_data(*at);
        return {};
    }
    // Give the question number in the prefix when a test has more than one ask: "p|2|" cannot be
    // satisfied by the buttons of question 1, while "p|" can.
    bool wait_buttons(const std::string& prefix)
    {
        return wait_until([&] {
            auto data = last_buttons();
            return !data.empty() && data.front().starts_with(prefix);
        });
    }
    // agent_start in the bot's chat, holding one user message.
    void start_in_bot_chat(const std::string& mode)
    {
        chats::LocalChat chat;
        chat.meta.id = bot_chat;
        chat.meta.title = "📱 Telegram";
        chat.meta.cwd = project_.path().string();
        chats::LocalMessage message;
        message.id = "u1";
        message.role = "user";
        message.content = "план";
        message.status = "done";
        chat.messages.push_back(message);
        // The chat is saved first because agent_start names it only by id.
        ASSERT_TRUE(store().save_chat(chat, std::nullopt));
        auto started = harness().invoke("agent_start", {{"chatId", bot_chat}, {"msgId", "m1"}, {"providerId", "p"},
                                                        {"model", "mdl"}, {"options", {{"mode", mode}}}});
        // A failed ASSERT leaves only this helper; the calling test runs on to its own next check.
        ASSERT_TRUE(started.ok()) << started.error.value_or("");
    }
    // Lists the mode switches announced to the window, in order. An empty list is how the plan
    // tests show that a press changed no mode.
    std::vector<std::string> mode_events()
    {
        std::vector<std::string> modes;
        for (const auto& [name, payload] : harness().events())
            if (name == "agent" && payload.value("type", "") == "mode")
                modes.push_back(payload.value("mode", ""));
        return modes;
    }

    // Atomic because the arm counts inside the run while the test thread reads. Declared before
    // `bash_`, so it is destroyed after the arm that writes to it.
    std::atomic<int> bash_calls{0};

private:
    agent::ScopedToolArm bash_;
};

TEST_F(TelegramRuns, TextToPermissionToAnswerEndToEnd)
{
    start_linked();
    // The linked chat id has no saved chat behind it in this test. Once it is forgotten, the
    // owner's text starts a run in a fresh chat.
    ASSERT_TRUE(telegram().forget_chat());
    // Turns are queued before the text is sent. The first ends in a tool call; the second is taken
    // when the run returns to the model with the tool's outcome.
    fakes_.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", "ls -la"}, {"description", "список"}}}, Done{"tool_use"}});
    fakes_.model->add_turn({Delta{"Вот файлы проекта"}, Done{"end_turn"}});
    send("покажи файлы");
    ASSERT_TRUE(wait_buttons("p|"));
    // The question is already out, but the command must not have run before the owner's decision.
    EXPECT_EQ(bash_calls.load(), 0);
    std::string allow = last_buttons().front();
    EXPECT_TRUE(allow.ends_with("|allow")) << allow;
    press(allow);
    ASSERT_TRUE(wait_answer("Разрешено"));
    ASSERT_TRUE(wait_text("Вот файлы проекта"));
    EXPECT_EQ(bash_calls.load(), 1);
    // A press after the end finds nothing.
    press(allow);
    ASSERT_TRUE(wait_answer("На это уже ответили"));
}

// The two commands differ on purpose: the rule stored for "ls -la" covers only ls, so "make build"
// has to ask again as question 2.
TEST_F(TelegramRuns, AlwaysStoresTheRuleAndDenyRefuses)
{
    start_linked();
    ASSERT_TRUE(telegram().forget_chat());
    fakes_.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", "ls -la"}}}, Done{"tool_use"}});
    fakes_.model->add_turn({ToolUse{"tu2", "Bash", Json{{"command", "make build"}}}, Done{"tool_use"}});
    fakes_.model->add_turn({Delta{"конец"}, Done{"end_turn"}});
    send("убери");
    ASSERT_TRUE(wait_buttons("p|1|"));
    EXPECT_EQ(last_buttons(), (std::vector<std::string>{"p|1|allow", "p|1|always", "p|1|deny"}));
    press("p|1|always");
    ASSERT_TRUE(wait_answer("Разрешено"));
    ASSERT_TRUE(wait_buttons("p|2|"));
    // Read only now, since the chat was forgotten above and the owner's text gave the bot a new
    // one.
    auto chat_id = *telegram().config().chat;
    // The callback answer does not prove that the rule has been saved, so the store is polled.
    ASSERT_TRUE(wait_until([&] {
        auto chat = store().get_chat(chat_id);
        return chat && !chat->meta.allow.empty();
    }));
    // The stored rule is wider than the command that was approved: "ls -la" becomes any call of
    // ls.
    EXPECT_EQ(store().get_chat(chat_id)->meta.allow, std::vector<std::string>{"Bash(ls:*)"});
    // A forged decision is refused and the record is gone.
    press("p|2|yes");
    ASSERT_TRUE(wait_answer("Устарело"));
    EXPECT_EQ(telegram().pending_questions(), 0u);
    EXPECT_EQ(bash_calls.load(), 1);
    // The refused press decided nothing, so the run is still waiting on its second command and has
    // to be stopped explicitly.
    harness().invoke("agent_stop", {{"chatId", chat_id}});
    ASSERT_TRUE(wait_text("⏹ Остановлено."));
}

TEST_F(TelegramRuns, DenyAnswersRefused)
{
    start_linked();
    ASSERT_TRUE(telegram().forget_chat());
    fakes_.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", "make clean"}}}, Done{"tool_use"}});
    // A refusal does not end the run: the model gets another turn, and its text is what the owner
    // sees.
    fakes_.model->add_turn({Delta{"не стал"}, Done{"end_turn"}});
    send("удали всё");
    ASSERT_TRUE(wait_buttons("p|1|"));
    press("p|1|deny");
    ASSERT_TRUE(wait_answer("Отклонено"));
    ASSERT_TRUE(wait_text("не стал"));
    EXPECT_EQ(bash_calls.load(), 0);
}

TEST_F(TelegramRuns, PlanButtonsSwitchTheModeOnlyToOfferedOnes)
{
    start_linked();
    fakes_.model->add_turn({ToolUse{"p1", "ExitPlanMode", Json{{"plan", "шаги"}}}, Done{"tool_use"}});
    start_in_bot_chat("plan");
    ASSERT_TRUE(wait_buttons("m|1|"));
    // This mode is not among the plan's buttons (acceptEdits, guarded, default, deny), so
    // well-formed data with a live number is still refused.
    press("m|1|bypass");
    ASSERT_TRUE(wait_answer("Устарело"));
    EXPECT_TRUE(mode_events().empty());
    EXPECT_EQ(telegram().pending_questions(), 0u);
    // The question's record is gone but the plan was never answered, so only a stop ends the run.
    // The modes are checked again afterwards to catch a late switch.
    harness().invoke("agent_stop", {{"chatId", bot_chat}});
    ASSERT_TRUE(wait_text("⏹ Остановлено."));
    EXPECT_TRUE(mode_events().empty());
}

TEST_F(TelegramRuns, PlanApprovedGoesOnGuarded)
{
    start_linked();
    fakes_.model->add_turn({ToolUse{"p1", "ExitPlanMode", Json{{"plan", "шаги"}}}, Done{"tool_use"}});
    fakes_.model->add_turn({Delta{"делаю"}, Done{"end_turn"}});
    start_in_bot_chat("plan");
    ASSERT_TRUE(wait_buttons("m|1|"));
    press("m|1|guarded");
    ASSERT_TRUE(wait_answer("Начинаю"));
    ASSERT_TRUE(wait_text("делаю"));
    // Exactly one switch, to the mode on the pressed button, and the same run then goes on to its
    // second turn.
    EXPECT_EQ(mode_events(), std::vector<std::string>{"guarded"});
}

TEST_F(TelegramRuns, PlanSentBackForMoreWork)
{
    start_linked();
    fakes_.model->add_turn({ToolUse{"p1", "ExitPlanMode", Json{{"plan", "шаги"}}}, Done{"tool_use"}});
    fakes_.model->add_turn({Delta{"переделаю"}, Done{"end_turn"}});
    start_in_bot_chat("plan");
    ASSERT_TRUE(wait_buttons("m|1|"));
    // "deny" shares the button format with the modes but is not one: the plan goes back to the
    // model, and no mode event may appear.
    press("m|1|deny");
    ASSERT_TRUE(wait_answer("Доработать"));
    ASSERT_TRUE(wait_text("переделаю"));
    EXPECT_TRUE(mode_events().empty());
}

Json two_questions()
{
    // Brace depth matters here: Json reads a braced list as an object only if every element is a
    // pair starting with a string. So {{"label", "S"}} is an object, and the list around two of
    // them stays an array.
    return Json{{"questions",
                 {{{"question", "Цвет?"}, {"options", {{{"label", "красный"}}, {{"label", "синий"}}}}},
                  {{"question", "Размер?"}, {"options", {{{"label", "S"}}, {{"label", "M"}}}}}}}};
}

TEST_F(TelegramRuns, TwoQuestionsAnsweredByButtons)
{
    start_linked();
    ASSERT_TRUE(telegram().forget_chat());
    fakes_.model->add_turn({ToolUse{"q1", "AskUserQuestion", two_questions()}, Done{"tool_use"}});
    fakes_.model->add_turn({Delta{"понял"}, Done{"end_turn"}});
    send("спроси меня");
    ASSERT_TRUE(wait_buttons("q|1|"));
    // The last part is the option's index from 0, so this picks "синий". The run does not resume
    // yet: the second question is sent as its own message with number 2.
    press("q|1|1");
    ASSERT_TRUE(wait_answer("Принято"));
    ASSERT_TRUE(wait_buttons("q|2|"));
    EXPECT_EQ(bot_.sent_texts().back(), "❓ Размер?\n\nВыберите вариант или ответьте своим сообщением.");
    press("q|2|0");
    // A different reply from the first press, because with the last question answered the whole
    // set goes to the agent.
    ASSERT_TRUE(wait_answer("Ответ передан"));
    ASSERT_TRUE(wait_text("понял"));
    // The model's latest request contains the tool's outcome, where each question stands beside
    // the label chosen for it, not its index.
    std::string request = dump_compact(fakes_.model->requests().back());
    EXPECT_NE(request.find("— Цвет?: синий"), std::string::npos) << request;
    EXPECT_NE(request.find("— Размер?: S"), std::string::npos) << request;
}

TEST_F(TelegramRuns, TextAnswersTheWaitingQuestionsSilently)
{
    start_linked();
    ASSERT_TRUE(telegram().forget_chat());
    fakes_.model->add_turn({ToolUse{"q1", "AskUserQuestion", two_questions()}, Done{"tool_use"}});
    fakes_.model->add_turn({Delta{"принял ответ"}, Done{"end_turn"}});
    send("спроси меня");
    ASSERT_TRUE(wait_buttons("q|1|"));
    // Counted after the first question has arrived. The single message allowed on top is the
    // model's final text, so neither a confirmation nor the second question may be sent.
    std::size_t before = bot_.sent_texts().size();
    send("зелёный, XL");
    ASSERT_TRUE(wait_text("принял ответ"));
    EXPECT_EQ(bot_.sent_texts().size(), before + 1);
    std::string request = dump_compact(fakes_.model->requests().back());
    // One text answers every waiting question, so both carry the same words, including the one
    // never shown to the owner.
    EXPECT_NE(request.find("— Цвет?: зелёный, XL"), std::string::npos) << request;
    EXPECT_NE(request.find("— Размер?: зелёный, XL"), std::string::npos) << request;
}

// Unlike a text sent while a question waits, a text sent during a permission is not taken as the
// answer. It is passed to the agent, and the permission stays open for its buttons.
TEST_F(TelegramRuns, TextDuringAPermissionIsSteered)
{
    start_linked();
    ASSERT_TRUE(telegram().forget_chat());
    fakes_.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", "ls"}}}, Done{"tool_use"}});
    // Two equal turns are queued because the steered text may cost the model one more; whichever
    // comes last, the reply contains the same word.
    fakes_.model->add_turn({Delta{"ок"}, Done{"end_turn"}});
    fakes_.model->add_turn({Delta{"ок"}, Done{"end_turn"}});
    send("покажи");
    ASSERT_TRUE(wait_buttons("p|1|"));
    send("и размер тоже");
    ASSERT_TRUE(wait_text("Передал агенту — учтёт на следующем шаге."));
    // Still one record, so the allow press below finds its question.
    EXPECT_EQ(telegram().pending_questions(), 1u);
    press("p|1|allow");
    ASSERT_TRUE(wait_text_containing("ок"));
}

}  // namespace
}  // namespace kavra::test
