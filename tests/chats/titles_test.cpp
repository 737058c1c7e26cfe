/*
 * Covers chat titles in two layers: the text functions that clean and judge a title, then the
 * chat_title command run through the app. In the command tests provider "kavra" leads to the fake
 * site and "p1" to a scripted HTTP server speaking the openai stream format, so a test can check
 * which side was asked and what it received. Replies are queued on the fake before the command
 * runs. A failed title still arrives as a message on the reply channel, while bad arguments fail
 * the command itself.
 */
#include <gtest/gtest.h>

#include "host/app.hpp"
#include "chats/site_api.hpp"
#include "chats/titles.hpp"
#include "core/text.hpp"
#include "support/app_harness.hpp"
#include "support/fake_site_api.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::chats {
namespace {

using kavra::test::AppHarness;
using kavra::test::ScriptedHttpServer;
using kavra::test::ScriptedReply;

TEST(TitleCleaningTest, AnswersAreCleanedStepByStep)
{
    struct Row {
        std::string raw;
        std::string title;
    };
    // Only the first line with text counts. A leading label goes, whether a colon, a wide colon or
    // a dash follows it, but in the third row the label stands inside the quotes and stays.
    // Non-breaking spaces collapse into one plain space, and capitalizing the first letter can
    // lengthen the title, as ß becomes SS.
    const Row rows[] = {
        {"Название чата: «Письмо о болезни начальнику».\nещё", "Письмо о болезни начальнику"},
        {"**Тема:** отчёт за май", "Отчёт за май"},
        {"\"Тема: отчёт\"", "Тема: отчёт"},
        {"\n  \n- • # итоги\u00A0\u00A0квартала…", "Итоги квартала"},
        {"TOPIC — planning", "Planning"},
        {"заголовок：план", "План"},
        {"ßtraße", "SStraße"},
        {"«»", ""},
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(clean_title(row.raw), row.title);
    }
}

TEST(TitleCleaningTest, LongTitlesAreCutAtAWordBoundary)
{
    // 70 characters; the last space within the first 60 after 45 characters.
    const std::string late = std::string(45, 'a') + " " + std::string(24, 'b');
    // The first 60 characters end inside the b run, so the cut moves back to the space and leaves
    // the 45 letters before it.
    EXPECT_EQ(clean_title(late), std::string(1, 'A') + std::string(44, 'a'));
    // The only space after 15 characters: the first 60, less cut-end marks.
    const std::string early = std::string(15, 'a') + " " + std::string(43, 'b') + ", " + std::string(9, 'c');
    // A cut at the space would leave just 15 characters, so the limit of 60 is used. The 60th
    // character is the comma, which is then trimmed, leaving 15 + 1 + 43 = 59.
    EXPECT_EQ(clean_title(early), std::string(1, 'A') + std::string(14, 'a') + " " + std::string(43, 'b'));
    // Without any space the cut falls at exactly 60 characters.
    EXPECT_EQ(text::char_count(clean_title(std::string(70, 'x'))), 60u);
}

TEST(TitleCleaningTest, UsableTitlesAreShortAndNoEcho)
{
    struct Row {
        std::string title;
        std::string message;
        bool usable;
    };
    const std::string eight = "раз два три четыре пять шесть семь восемь";
    // Repeating the message is refused for eight words but allowed for one or six, since a short
    // message can serve as its own title. Separately, a title needs more than one letter and at
    // most nine words, and "!!" fails because nothing is left once punctuation is dropped.
    const Row rows[] = {
        {"Привет!", "привет", true},
        {"Раз два три четыре пять шесть семь восемь", eight, false},
        {"Раз два три четыре пять шесть", "раз, два, три, четыре, пять, шесть", true},
        {"Я", "вопрос", false},
        {"a b c d e f g h i j", "вопрос", false},
        {"a b c d e f g h i", "вопрос", true},
        {"!!", "вопрос", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        EXPECT_EQ(title_is_usable(row.title, row.message), row.usable);
    }
    // Punctuation and dashes turn into single spaces and letters become lower case, also outside
    // ASCII. The sign ½ counts as a number and stays.
    EXPECT_EQ(normalize_for_comparison("  Ünïcode—ТЕКСТ, ½ 3! "), "ünïcode текст ½ 3");
}

TEST(TitleCleaningTest, SystemPromptHasItsTwelveLines)
{
    EXPECT_EQ(text::char_count(TITLE_SYSTEM_PROMPT), 681u);
    // Eleven line breaks make twelve lines, so the prompt must not end with a line break.
    EXPECT_EQ(std::count(TITLE_SYSTEM_PROMPT.begin(), TITLE_SYSTEM_PROMPT.end(), '\n'), 11);
}

std::string openai_stream(const std::string& text)
{
    // The text goes through Json so that quotes and line breaks in an answer are escaped and
    // cannot break the event's single data line.
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + Json(text).dump()
           + "}}]}\n\n"
             "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
             "data: [DONE]\n\n";
}

// Waits are cut to one second for the model and a millisecond per retry, so the test with a silent
// server ends soon.
AppHarness::Options short_timing()
{
    AppHarness::Options options;
    options.timing.model_wait = std::chrono::seconds(1);
    options.timing.model_retry_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                        std::chrono::milliseconds(1)};
    return options;
}

class ChatTitleTest : public ::testing::Test {
protected:
    ChatTitleTest()
        : harness_(short_timing())
    {
        // Members are built before the constructor's body runs, so site_ already exists here. The
        // app and the test share it, which lets a test queue replies and look at requests.
        harness_.app().state<SiteApiSource>().attach(site_);
    }

    void add_provider()
    {
        Json provider = {{"id", "p1"}, {"name", "Local"}, {"format", "openai"}, {"baseUrl", server_.base() + "/v1"}};
        auto saved = harness_.invoke("provider_save", Json{{"provider", provider}, {"apiKey", "sk-test"}});
        // A failed assertion leaves only this helper and marks the test as failed; the test body
        // goes on.
        ASSERT_TRUE(saved.ok()) << saved.error.value_or("");
    }

    // The reply channel's one message, {"ok":…,"value"|"error":…}.
    Json title(const std::string& provider, const std::string& text, Json files = nullptr)
    {
        // A new channel name for each call keeps a reply to an earlier call from being taken for
        // this one.
        const std::string channel = "t" + std::to_string(++calls_);
        auto outcome = harness_.invoke("chat_title", Json{{"providerId", provider},
                                                          {"model", "  m1 "},
                                                          {"text", text},
                                                          {"files", std::move(files)},
                                                          {"reply", AppHarness::channel(channel)}});
        // The command itself must succeed even when no title is found, because that failure
        // travels in the channel message. The padded model name above lets a test check that it is
        // trimmed.
        EXPECT_TRUE(outcome.ok()) << outcome.error.value_or("");
        auto messages = harness_.channel_messages(channel, 1);
        return messages.empty() ? Json() : messages[0];
    }
    static Json ok(const std::string& value) { return Json{{"ok", true}, {"value", value}}; }
    static Json failed(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }
    static Json file(const std::string& name, const std::string& type) { return Json{{"name", name}, {"type", type}}; }
    Json last_body()
    {
        auto requests = server_.requests();
        // Null means that the server got no request, which the service account test uses as its
        // proof.
        return requests.empty() ? Json() : Json::parse(requests.back().body);
    }

    AppHarness harness_;
    std::shared_ptr<kavra::test::FakeSiteApi> site_ = std::make_shared<kavra::test::FakeSiteApi>();
    ScriptedHttpServer server_;
    int calls_ = 0;
};

TEST_F(ChatTitleTest, WithoutTextTheFirstNamedFileGivesTheTitle)
{
    add_provider();
    // Blank text counts as none. The first file with a non-blank name is used, its name is
    // trimmed, and its type chooses the leading word.
    EXPECT_EQ(title("kavra", "   ", Json::array({file(" notes.txt ", "text"), file("photo.png", "image")})),
              ok("Файл «notes.txt»"));
    // The blank name is passed over, and the 45-character name is cut to 40 characters plus an
    // ellipsis.
    EXPECT_EQ(title("p1", "", Json::array({file("  ", "image"), file(std::string(45, 'n'), "image")})),
              ok("Картинка «" + std::string(40, 'n') + "…»"));
    for (const std::string provider : {"kavra", "p1"}) {
        SCOPED_TRACE(provider);
        EXPECT_EQ(title(provider, "   ", Json::array({file(" ", "doc")})), failed("нет текста для названия"));
        EXPECT_EQ(title(provider, "   "), failed("нет текста для названия"));
    }
    // Titles from file names and the "no text" error are settled locally, so neither the site nor
    // the model server may be asked.
    EXPECT_TRUE(site_->requests().empty());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ChatTitleTest, ModelCallSendsTheTitlePrompt)
{
    add_provider();
    server_.push(ScriptedReply::sse({openai_stream("«Сводка отчёта».")}));
    EXPECT_EQ(title("p1", " Сделай сводку ", Json::array({file("report.pdf", "doc")})), ok("Сводка отчёта"));
    Json body = last_body();
    EXPECT_EQ(body["model"], "m1");
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("temperature"));
    const Json& messages = body["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_EQ(messages[0]["content"], std::string(TITLE_SYSTEM_PROMPT));
    EXPECT_EQ(messages[1]["role"], "user");
    // The message text is trimmed before it is quoted, and the prompt ends with the label that the
    // answer should continue.
    EXPECT_EQ(messages[1]["content"], "Первое сообщение пользователя:\n«Сделай сводку»\nВложения: документ «report.pdf»\n\n"
                                      "Название чата:");
    // Either name of the token limit is accepted; only the value 200 is fixed.
    const Json tokens = body.contains("max_tokens") ? body["max_tokens"] : body["max_completion_tokens"];
    EXPECT_EQ(tokens, 200);
}

TEST_F(ChatTitleTest, ModelPromptIsBounded)
{
    add_provider();
    server_.push(ScriptedReply::sse({openai_stream("Длинный вопрос")}));
    Json files = Json::array();
    for (int i = 0; i < 7; ++i)
        files.push_back(file("f" + std::to_string(i) + ".png", i == 0 ? "image" : "video"));
    // One character over the limit, so this name is cut to 60 plus an ellipsis. Of the seven files
    // only the first five are listed, up to f4.png, and the text of 1600 characters is cut to
    // 1500.
    files[1]["name"] = std::string(61, 'v');
    EXPECT_EQ(title("p1", std::string(1600, 'q'), files), ok("Длинный вопрос"));
    const std::string prompt = last_body()["messages"][1]["content"];
    EXPECT_EQ(prompt, "Первое сообщение пользователя:\n«" + std::string(1500, 'q') + "…»\nВложения: картинка «f0.png», видео «"
                          + std::string(60, 'v') + "…», видео «f2.png», видео «f3.png», видео «f4.png»\n\nНазвание чата:");
}

TEST_F(ChatTitleTest, ModelAnswersMustBeUsable)
{
    add_provider();
    const std::string eight = "раз два три четыре пять шесть семь восемь";
    struct Row {
        std::string message;
        std::string answer;
        Json reply;
    };
    // The reasoning part in <think> is removed before the answer is cleaned. The refused answers
    // follow the same rules as title_is_usable: a long echo, a single letter, and ten words.
    const Row rows[] = {
        {"итоги", "<think>x</think>Итоги квартала", ok("Итоги квартала")},
        {"привет", "Привет!", ok("Привет!")},
        {eight, eight, failed("модель не дала название")},
        {"вопрос", "Я", failed("модель не дала название")},
        {"вопрос", "a b c d e f g h i j", failed("модель не дала название")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        server_.push(ScriptedReply::sse({openai_stream(row.answer)}));
        EXPECT_EQ(title("p1", row.message), row.reply);
    }
    // No reply is queued for this call, since an unknown provider fails before any request.
    EXPECT_EQ(title("gone", "вопрос"), failed("провайдер не найден — возможно, его удалили"));
}

TEST_F(ChatTitleTest, TimedOutCallGivesItsOwnError)
{
    add_provider();
    ScriptedReply silent;
    silent.silent = true;
    server_.push(silent);
    // A timeout must keep its own message and not turn into the general one about a model that
    // gave no title.
    EXPECT_EQ(title("p1", "вопрос"), failed("Провайдер не отвечает"));
}

TEST_F(ChatTitleTest, ServiceAccountAsksTheSite)
{
    Json files = Json::array();
    // The first file has a blank name, yet it is sent unchanged. The site gets the list itself,
    // only shortened from 25 to 20 entries.
    for (int i = 0; i < 25; ++i)
        files.push_back(file(i == 0 ? " " : "f" + std::to_string(i), "image"));
    site_->push(chats::SiteReply{200, Json{{"title", "«Большой отчёт»"}}});
    EXPECT_EQ(title("kavra", std::string(5000, 't'), files), ok("Большой отчёт"));
    auto requests = site_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/app/title");
    ASSERT_TRUE(requests[0].body_json);
    // The raw text is compared here because parsing would hide the key order that the body is sent
    // with.
    EXPECT_TRUE(requests[0].body_json->starts_with(R"({"files":[{"name":" ","type":"image"},)")) << *requests[0].body_json;
    Json sent = Json::parse(*requests[0].body_json);
    EXPECT_EQ(sent["files"].size(), 20u);
    EXPECT_EQ(sent["text"], std::string(4000, 't') + "…");
    EXPECT_TRUE(last_body().is_null()) << "no model call for the service account";
}

TEST_F(ChatTitleTest, SiteFailuresAreReported)
{
    struct Row {
        const char* name;
        Result<chats::SiteReply> reply;
        std::string error;
    };
    // A title counts only with status 200: the 500 reply carries one and is still refused. An
    // error text in the body is passed on as it is; otherwise the message names the status. The
    // last row is a call that never got a reply.
    const Row rows[] = {
        {"empty title", chats::SiteReply{200, Json{{"title", ""}}}, "сайт не дал название (HTTP 200)"},
        {"html page", chats::SiteReply{502, Json("<html>Bad gateway</html>")}, "сайт не дал название (HTTP 502)"},
        {"error text", chats::SiteReply{403, Json{{"error", "нет доступа"}}}, "нет доступа"},
        {"title with another status", chats::SiteReply{500, Json{{"title", "Отчёт"}}}, "сайт не дал название (HTTP 500)"},
        {"signed out", Error("не выполнен вход"), "не выполнен вход"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto site = std::make_shared<kavra::test::FakeSiteApi>();
        site->push(row.reply);
        // Attaching a new fake for each row means that no queued reply or request is left over
        // from the row before.
        harness_.app().state<SiteApiSource>().attach(site);
        EXPECT_EQ(title("kavra", "вопрос"), failed(row.error));
    }
}

TEST_F(ChatTitleTest, BadFilesAreRefusedBeforeAnything)
{
    // The cases are a missing type, a name that is not text, files that is not a list, and a list
    // entry that is not an object.
    for (Json files : {Json::array({Json{{"name", "a"}}}), Json::array({Json{{"name", 1}, {"type", "doc"}}}),
                       Json("a.png"), Json::array({Json("a.png")})}) {
        SCOPED_TRACE(files.dump());
        auto outcome = harness_.invoke("chat_title", Json{{"providerId", "kavra"},
                                                          {"model", "m"},
                                                          {"text", "вопрос"},
                                                          {"files", files},
                                                          {"reply", AppHarness::channel("bad")}});
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(outcome.error->starts_with("invalid args `files` for command `chat_title`")) << *outcome.error;
    }
    // All the cases share this channel, so one check after the loop shows that none of them sent a
    // reply.
    EXPECT_TRUE(harness_.channel_messages("bad").empty());
    EXPECT_TRUE(site_->requests().empty());
}

}  // namespace
}  // namespace kavra::chats
