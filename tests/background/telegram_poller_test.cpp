// The Telegram bridge's poller and message handling: linking, access, the bot commands and
// runs started from texts, against the fake Bot API with real agent runs.

#include <filesystem>

#include "agent/tools/executor.hpp"
#include "background/telegram_poller.hpp"
#include "core/settings.hpp"
#include "telegram_bridge_fixture.hpp"

namespace kavra::test {
namespace {

using namespace llm::event;
namespace asio = boost::asio;

// The replies are compared whole with what the fake bot received, so a changed dash, quote or line
// break in the bridge's texts fails these tests.
const std::string welcome_text =
    "Готово: бот привязан к «Кавру». Пишите задание — агент выполнит его на компьютере.\n\n"
    "/new — новый разговор, /stop — остановить ответ, /status — что сейчас.";
// Answers a wrong code while nobody is linked, and also the right digits once the code has been
// discarded.
const std::string bad_code_text = "Код не подошёл или устарел. Возьмите новый в приложении «Кавра»: Настройки → Telegram.";
// Expected for "/help" and also for a "/start" that carries no code.
const std::string help_text = "Напишите задание — агент выполнит его в папке из настроек бота.\n"
                              "/new — новый разговор, /stop — остановить, /status — что сейчас.";

using Poller = TelegramBridgeTest;

// The rows pin the edges of the parser. A code is six ASCII digits: "12345" is too short, and
// full-width digits do not count. With a bad or missing code "/start" falls back to help, while
// "/bind" becomes ordinary text and so would reach the agent. An "@name" suffix is dropped, words
// after "/status" are ignored, and "/Start" is no command because case matters.
TEST(TelegramCommandWords, ParseBotCommand)
{
    using Kind = background::BotCommand::Kind;
    struct Row {
        const char* text;
        Kind kind;
        const char* code;
    } rows[] = {
        {"/new", Kind::new_chat, ""},
        {"/stop@kavra_bot", Kind::stop, ""},
        {"/status now", Kind::status, ""},
        {"/help", Kind::help, ""},
        {"/start", Kind::help, ""},
        {"/start 12345", Kind::help, ""},
        {"/start 123456", Kind::code, "123456"},
        {"/start@kavra_bot 123456", Kind::code, "123456"},
        {"/bind   654321", Kind::code, "654321"},
        {"/bind", Kind::text, ""},
        {"/bind 12345a", Kind::text, ""},
        {"/Start 123456", Kind::text, ""},
        {"/start １２３４５６", Kind::help, ""},
        {"привет", Kind::text, ""},
        {"", Kind::text, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto command = background::parse_bot_command(row.text);
        EXPECT_EQ(command.kind, row.kind);
        // The code stays empty for the kinds other than `code`, so a rejected argument such as
        // "12345" must not leak through here.
        EXPECT_EQ(command.code, row.code);
    }
    EXPECT_EQ(background::mode_label("acceptEdits"), "«правки сами»");
    EXPECT_EQ(background::mode_label("guarded"), "«сам, спросит при риске»");
    EXPECT_EQ(background::mode_label("bypass"), "«без вопросов»");
    // An empty mode, as in settings where none was chosen, is shown the same way as "default".
    EXPECT_EQ(background::mode_label(""), "«спрашивать»");
    EXPECT_EQ(background::mode_label("default"), "«спрашивать»");
}

// Each round issues a code, sends it from a sender not seen before and checks the stored owner.
// The texts hold fixed digits, so the test depends on 123456 being the code issued in each round.
TEST_F(Poller, RightCodeBindsTheSenderInAnyOfItsForms)
{
    start();
    store_token();
    // Raised before each message, so the three rounds come from 778, 779 and 780, and an owner
    // left over from the round before would show.
    std::int64_t sender = 777;
    for (const std::string text : {"/start 123456", "/start@kavra_bot 123456", "/bind 123456"}) {
        SCOPED_TRACE(text);
        // A new code links a new sender, also over the owner linked before.
        ASSERT_TRUE(harness().invoke("telegram_link").ok());
        // Counted before the message is queued: the welcome text is the same in each round, so
        // only a growing count tells the new reply from the previous one.
        std::size_t sent = bot_.sent_texts().size();
        bot_.queue_update(message(++sender, text));
        ASSERT_TRUE(wait_until([&] { return bot_.sent_texts().size() > sent; }));
        EXPECT_EQ(bot_.sent_texts().back(), welcome_text);
        EXPECT_EQ(bot_.calls("sendMessage").back()["chat_id"], sender);
        auto config = telegram().config();
        EXPECT_EQ(config.owner_id, std::optional<std::int64_t>(sender));
        EXPECT_EQ(config.owner_chat, std::optional<std::int64_t>(sender));
        EXPECT_EQ(config.owner_name, std::optional<std::string>("user" + std::to_string(sender)));
        EXPECT_TRUE(config.enabled);
        // A code works once. Linking uses it up, which is why each round asks for a new one.
        EXPECT_FALSE(telegram().has_link_code());
    }
    // One event for each of the three links. They are waited for because the reply alone does not
    // prove that the last event has been delivered.
    ASSERT_TRUE(wait_until([&] { return harness().window_events().size() >= 3; }));
    for (const auto& targeted : harness().window_events()) {
        EXPECT_EQ(targeted.window, "main");
        EXPECT_EQ(targeted.name, "telegram:changed");
        EXPECT_TRUE(targeted.payload.is_null());
    }
    // The change is addressed to the main window and must not also go out as an event without a
    // target.
    for (const auto& [name, payload] : harness().events())
        EXPECT_NE(name, "telegram:changed");
}

TEST_F(Poller, WrongAndMisplacedCodes)
{
    start();
    store_token();
    ASSERT_TRUE(harness().invoke("telegram_link").ok());
    // In a group the code is not looked at.
    bot_.queue_update(message(777, "/start 123456", "group", -100));
    // A code message without a sender binds nobody, and a bare array element is skipped.
    Json anonymous = message(777, "/start 123456");
    // `message` fills in the sender, so it is taken out here to leave a valid code with nobody to
    // bind it to.
    anonymous.erase("from");
    bot_.queue_update(anonymous);
    bot_.queue_raw(Json::array({1}));
    // These updates bring no reply to wait for, so the test waits for polls instead before it
    // asserts that nothing happened.
    ASSERT_TRUE(wait_polls(2));
    EXPECT_TRUE(bot_.calls("sendMessage").empty());
    EXPECT_TRUE(telegram().valid_link_code());
    EXPECT_FALSE(telegram().config().owner_id);

    // A wrong code while nobody is linked gets the plain reply in the sender's chat.
    bot_.queue_update(message(777, "/start 000001"));
    ASSERT_TRUE(wait_text(bad_code_text));
    // The whole body is compared, so an extra field such as `parse_mode` would fail here.
    EXPECT_EQ(bot_.calls("sendMessage").back(), (Json{{"chat_id", 777}, {"text", bad_code_text}}));

    // Five wrong guesses discard the code: the right one then fails too.
    for (int guess = 2; guess <= 5; ++guess)
        bot_.queue_update(message(777, "/bind 00000" + std::to_string(guess)));
    // The sixth code message: 000001 and the four from the loop make five wrong guesses, so the
    // right digits now meet no code.
    bot_.queue_update(message(777, "/start 123456"));
    ASSERT_TRUE(wait_until([&] { return bot_.sent_texts().size() >= 6; }));
    // Six equal replies: one for 000001, four for 000002 to 000005 and one for the right code that
    // came too late.
    EXPECT_EQ(bot_.sent_texts(), std::vector<std::string>(6, bad_code_text));
    EXPECT_FALSE(telegram().has_link_code());
    EXPECT_FALSE(telegram().config().owner_id);
}

// Silence is the rule for strangers and for groups, even when the owner writes in the group: no
// message, no answer to a button press, no run and no chat.
TEST_F(Poller, StrangersAndGroupsGetNothing)
{
    start();
    link_owner();
    // Leaves a code open while an owner is linked. The wrong code below therefore gets silence
    // because of the existing owner, not because there was nothing to compare it with.
    ASSERT_TRUE(harness().invoke("telegram_link").ok());
    bot_.queue_update(message(777, "/start 000000"));  // wrong code while linked
    bot_.queue_update(message(777, "/status"));
    bot_.queue_update(message(777, "сделай что-нибудь"));
    bot_.queue_update(message(owner_id, "/status", "group", -100));
    bot_.queue_update(message(owner_id, "сделай что-нибудь", "supergroup", -100));
    press("p|1|allow", 777);
    ASSERT_TRUE(wait_polls(2));
    EXPECT_TRUE(bot_.calls("sendMessage").empty());
    EXPECT_TRUE(bot_.calls("answerCallbackQuery").empty());
    EXPECT_TRUE(agent().live_runs().empty());
    EXPECT_FALSE(telegram().config().chat);
}

// The offset confirms updates to Telegram, so it must move past ignored ones too; otherwise the
// same updates would be answered again on the next poll.
TEST_F(Poller, OffsetFollowsTheLastUpdateAndTheBodyIsTelegrams)
{
    start();
    link_owner();
    ASSERT_TRUE(wait_calls("getUpdates", 1));
    Json first = bot_.calls("getUpdates").front();
    EXPECT_EQ(first, (Json{{"offset", 0}, {"timeout", 50}, {"allowed_updates", {"message", "callback_query"}}}));
    // Given with its own `update_id`, so the fake keeps it as it is. The sender is a stranger and
    // the text is empty, so the update has no effect except on the offset.
    bot_.queue_update(Json{{"update_id", 10}, {"message", message(777, "")}});
    bot_.queue_update(Json{{"update_id", 11}, {"message", message(777, "")}});
    // The held poll may take update 10 alone and a later one update 11, or one poll may take both.
    // Either way the offset ends at 11 + 1 = 12, so the test looks for that value among all the
    // polls.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& body : bot_.calls("getUpdates"))
            if (body["offset"] == 12)
                return true;
        return false;
    }));
}

TEST_F(Poller, FailedPollShowsTheErrorUntilAGoodOne)
{
    struct Row {
        const char* name;
        std::function<void(FakeBotApi::Behaviour&)> fault;
        std::string prefix;
    } rows[] = {
        {"refused", [](auto& b) { b.refuse_updates = "Conflict: terminated by other getUpdates request"; },
         "Telegram: Conflict: terminated by other getUpdates request"},
        {"html page", [](auto& b) { b.html_page = true; }, "Telegram: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // `bot_` outlives the rows, so the former fault is cleared before the next one is set.
        // Both happen before start(), which makes the first poll already fail.
        bot_.change([](auto& b) { b = {}; });
        bot_.change(row.fault);
        start();
        link_owner();
        auto status = [&] { return harness().invoke("telegram_status").result.value_or(Json()); };
        ASSERT_TRUE(wait_until([&] { return status()["error"].is_string(); }));
        std::string error = status()["error"];
        // Only the start is compared: for the HTML page the wording after "Telegram: " is left
        // open.
        EXPECT_TRUE(error.starts_with(row.prefix)) << error;
        // The pause is long: only the settings' wake-up brings the next poll.
        std::size_t polls = bot_.calls("getUpdates").size();
        // The bot is repaired before the wake-up below. In the other order the woken poll could
        // fail again and begin another long pause.
        bot_.change([](auto& b) { b = {}; });
        ASSERT_TRUE(harness().invoke("telegram_update", {{"patch", Json::object()}}).ok());
        ASSERT_TRUE(wait_calls("getUpdates", polls + 1));
        ASSERT_TRUE(wait_until([&] { return status()["error"].is_null(); }));
        // Each row needs a bridge of its own, so the current one is shut down by hand. googletest
        // calls TearDown() again after the test body, so it has to bear a second call with no
        // harness left.
        TearDown();
        harness_.reset();
    }
}

TEST_F(Poller, SilentBotApiIsAnError)
{
    bot_.change([](auto& b) { b.silent = true; });
    Timing timing = bridge_timing();
    // Cuts the wait for an answer to 300 ms, so the silent bot turns into an error within the time
    // the test waits.
    timing.telegram_request_limit = std::chrono::milliseconds(300);
    start(timing);
    link_owner();
    ASSERT_TRUE(wait_until([&] { return telegram().last_error().has_value(); }));
    // The wording differs from a refusal: a bot that answered with an error gives "Telegram: ",
    // one that never answered gives this text.
    EXPECT_TRUE(telegram().last_error()->starts_with("Telegram недоступен: ")) << *telegram().last_error();
}

TEST_F(Poller, PollsOnlyWithATokenAndWorkToDo)
{
    start();
    // Neither a token nor, after it, an enabled bot or a code: the poller stays idle through
    // many of its idle waits.
    ASSERT_TRUE(telegram().change_config([](auto& config) { config.enabled = true; }));
    // Woken on purpose, so that the missing poll below comes from the missing token and not from a
    // poller that has not looked yet.
    telegram().wake_poller();
    idle_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(bot_.calls("getUpdates").empty());
    // Disabled before the token is stored. The other way round, the bot would for a moment be
    // enabled with a token, and a poll could slip out.
    ASSERT_TRUE(telegram().change_config([](auto& config) { config.enabled = false; }));
    store_token();
    idle_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(bot_.calls("getUpdates").empty());
    // A link code is work to do even with the bot disabled.
    ASSERT_TRUE(harness().invoke("telegram_link").ok());
    ASSERT_TRUE(wait_calls("getUpdates", 1));
}

TEST_F(Poller, CommandsAnswerTheOwner)
{
    start();
    link_owner([](auto& config) { config.cwd.reset(); });
    // Gives "/new" a chat to forget; the check after the loop would otherwise pass without it.
    ASSERT_TRUE(telegram().change_config([](auto& config) { config.chat = "old"; }));
    struct Row {
        const char* text;
        std::string answer;
    } rows[] = {
        {"/stop", "Сейчас ничего не выполняется."},
        {"/status", "Агент свободен · папка домашняя · режим «спрашивать»"},
        {"/help", help_text},
        {"/start", help_text},
        {"/new", "Новый разговор — следующее сообщение начнёт его."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        std::size_t before = bot_.sent_texts().size();
        send(row.text);
        ASSERT_TRUE(wait_until([&] { return bot_.sent_texts().size() > before; }));
        EXPECT_EQ(bot_.sent_texts().back(), row.answer);
    }
    EXPECT_FALSE(telegram().config().chat);
}

TEST_F(Poller, WithoutAModelNothingStarts)
{
    start();
    link_owner([](auto& config) { config.model = ""; });
    // A start that fails must leave the current conversation in place, so the next text can still
    // continue it.
    ASSERT_TRUE(telegram().change_config([](auto& config) { config.chat = "keep"; }));
    send("сделай отчёт");
    ASSERT_TRUE(wait_text("⚠️ в настройках бота не выбрана модель"));
    EXPECT_EQ(telegram().config().chat, std::optional<std::string>("keep"));
    EXPECT_FALSE(telegram().current_chat());
    auto listed = store().list();
    ASSERT_TRUE(listed);
    // The id "keep" exists only in the bot's settings, so any chat listed here would have been
    // created by the refused text.
    EXPECT_TRUE(listed->empty());
}

// telegram.json edited by hand with a NUL in the folder: a run there would work in the folder
// cut at the NUL, so none starts and the owner hears why.
TEST_F(Poller, AStoredFolderWithANulStartsNoRun)
{
    using namespace std::string_literals;
    // The part before the NUL is a real folder, so a run in the cut path would be able to start;
    // the refusal can only come from the NUL.
    TempDir project;
    start();
    // The `s` suffix keeps the literal's full length. As a plain C string it would end at the NUL
    // and add nothing to the path.
    link_owner([&](auto& config) { config.cwd = project.path().string() + "\0/sub"s; });
    send("сделай отчёт");
    ASSERT_TRUE(wait_text("⚠️ в папке проекта из настроек бота нулевой символ — выберите папку заново"));
    EXPECT_FALSE(telegram().current_chat());
    EXPECT_TRUE(fakes_.model->requests().empty());
    auto listed = store().list();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

// A provider "p" in the program's own store, for the title request (the runs use the fake).
void add_title_provider(AppHarness& harness, ScriptedHttpServer& server)
{
    Json provider = {{"id", "p"}, {"name", "Local"}, {"format", "openai"}, {"baseUrl", server.base() + "/v1"}};
    auto saved = harness.invoke("provider_save", Json{{"provider", provider}, {"apiKey", "sk-test"}});
    // ASSERT_TRUE leaves only this helper, so after a failure here the calling test still goes on.
    ASSERT_TRUE(saved.ok()) << saved.error.value_or("");
}

std::string openai_title_stream(const std::string& text)
{
    // Dumping the text as JSON adds the quotes and escapes it. Each event ends with a blank line,
    // and the finish reason and [DONE] close the stream.
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + Json(text).dump()
        + "}}]}\n\n"
          "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
          "data: [DONE]\n\n";
}

TEST_F(Poller, FirstTextStartsARunInANewTitledChat)
{
    // Titles have a server of their own, so the title request cannot use up the turn scripted for
    // the run.
    ScriptedHttpServer titles;
    titles.push(ScriptedReply::sse({openai_title_stream("Список файлов")}));
    start();
    add_title_provider(harness(), titles);
    link_owner([](auto& config) {
        config.mode = "acceptEdits";
        config.cwd = "/nonexistent/kavra-folder";
    });
    // The spaces around the answer check trimming: the message awaited below is "Вот ответ"
    // without them.
    fakes_.model->add_turn({Delta{"  Вот ответ  "}, Done{"end_turn"}});
    send("покажи файлы");
    ASSERT_TRUE(wait_text("Вот ответ"));
    auto chat_id = telegram().config().chat;
    ASSERT_TRUE(chat_id);
    // The title comes from a separate request and may be stored after the answer was sent, so it
    // is polled for. The bridge puts the phone sign before the model's title.
    ASSERT_TRUE(wait_until([&] {
        auto chat = store().get_chat(*chat_id);
        return chat && chat->meta.title == "📱 Список файлов";
    }));
    auto chat = store().get_chat(*chat_id);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->meta.provider_id, "p");
    EXPECT_EQ(chat->meta.model, "mdl");
    // The configured folder does not exist, so the chat records none, yet the run still took
    // place.
    EXPECT_FALSE(chat->meta.cwd);
    EXPECT_EQ(chat->meta.mode, std::optional<std::string>("acceptEdits"));
    ASSERT_FALSE(chat->messages.empty());
    EXPECT_EQ(chat->messages.front().role, "user");
    EXPECT_EQ(chat->messages.front().content, "покажи файлы");
    EXPECT_EQ(chat->messages.front().id.size(), 16u);
    EXPECT_FALSE(telegram().current_chat());
}

TEST_F(Poller, TextsDuringARunAreSteeredAndNewWaitsForItsEnd)
{
    start();
    link_owner();
    auto gate = std::make_shared<Gate>();
    // Turns are used in order: the first is held at the gate, the second answers the steered text
    // in the same run, the third serves the new chat.
    fakes_.model->add_turn({Delta{"думаю"}, gate, Done{"end_turn"}});
    fakes_.model->add_turn({Delta{"учёл"}, Done{"end_turn"}});
    fakes_.model->add_turn({Delta{"второй"}, Done{"end_turn"}});
    send("первое");
    // Until the gate is reached the run may not have begun, and the next texts would not test a
    // running agent.
    ASSERT_TRUE(wait_until([&] { return gate->reached(); }));
    auto first_chat = telegram().config().chat;
    send("/status");
    ASSERT_TRUE(wait_until([&] {
        auto texts = bot_.sent_texts();
        return !texts.empty() && texts.back().starts_with("Агент работает");
    }));
    send("/new");
    ASSERT_TRUE(wait_text("Новый разговор — следующее сообщение начнёт его."));
    // Sent after "/new" but while the run is still going, so it goes to that run; the new
    // conversation starts with the first text after the run ends.
    send("ещё вот это");
    ASSERT_TRUE(wait_text("Передал агенту — учтёт на следующем шаге."));
    gate->release();
    ASSERT_TRUE(wait_text_containing("учёл")) << sent_log();
    // The bridge must have let go of the first chat before "дальше" is sent, or that text would be
    // steered into the old run as well.
    ASSERT_TRUE(wait_until([&] { return !telegram().current_chat(); }));
    // Checked before the third turn is used, so the last request is the one that followed the
    // steering.
    EXPECT_NE(dump_compact(fakes_.model->requests().back()).find("ещё вот это"), std::string::npos);
    send("дальше");
    ASSERT_TRUE(wait_text("второй"));
    auto second_chat = telegram().config().chat;
    ASSERT_TRUE(first_chat && second_chat);
    EXPECT_NE(*first_chat, *second_chat);
}

TEST_F(Poller, StopEndsTheRunAndStatusCountsQuestions)
{
    start();
    link_owner([](auto& config) {
        config.cwd = "/p";
        config.mode = "acceptEdits";
    });
    // This turn never ends by itself, so the run stays live through "/status" until "/stop"
    // cancels it.
    fakes_.model->add_turn({Delta{"работаю"}, kavra::test::HangUntilCancelled{}});
    send("долгое");
    ASSERT_TRUE(wait_until([&] { return telegram().current_chat().has_value() && !agent().live_runs().empty(); }));
    // Registered by hand under the chat "x", which is not the running one. The status still counts
    // both, giving 2.
    telegram().register_question({.chat_id = "x", .ask_id = "a"});
    telegram().register_question({.chat_id = "x", .ask_id = "b"});
    send("/status");
    ASSERT_TRUE(wait_text("Агент работает · папка /p · режим «правки сами» · ждут решения: 2"));
    std::size_t before = bot_.sent_texts().size();
    send("/stop");
    ASSERT_TRUE(wait_text("⏹ Остановлено."));
    // The stop notice is the single new message: the cancelled run has sent no error or ending of
    // its own by then.
    EXPECT_EQ(bot_.sent_texts().size(), before + 1);
}

}  // namespace
}  // namespace kavra::test
