// The Bot API client, message splitting and conversion, and sending to the owner, against a fake
// Bot API on 127.0.0.1.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "host/app.hpp"
#include "background/telegram_bot_api.hpp"
#include "background/telegram_format.hpp"
#include "background/telegram_send.hpp"
#include "background/telegram_state.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "support/app_harness.hpp"
#include "support/scoped_env.hpp"
#include "telegram_fake_bot_api.hpp"

namespace kavra::test {
namespace {

using background::markdown_to_telegram_html;
using background::split_message;
using background::telegram_part_limit_chars;
using background::Telegram;

// Checks three layers of sending to Telegram: cutting a text into parts, turning each part's small
// Markdown into HTML, and posting the parts to the linked owner's chat. The first tests call the
// splitting and conversion functions directly. The fixture tests start a whole app whose Bot API
// address points at a fake server, script that server's answers through change(), run the client's
// coroutines to the end, and compare the returned message id with the messages the server
// recorded. A send reaches the server only after link_owner() has bound an owner, so tests that
// expect messages call it first.
constexpr const char* fake_bot_token = "123:ABC";

std::string line_of(std::size_t chars, char c = 'a')
{
    return std::string(chars, c);
}

TEST(TelegramSplitTest, CutsAtLinesAndCarriesOpenFences)
{
    auto counts = [](const std::vector<std::string>& parts) {
        std::vector<std::size_t> sizes;
        for (const auto& part : parts)
            sizes.push_back(text::char_count(part));
        return sizes;
    };
    // One character below the 3,500 limit, so the line stays whole.
    EXPECT_EQ(split_message(line_of(3499)).size(), 1u);
    // 2,000 + 1 + 2,000 characters exceed 3,500, and the cut falls at the line break, not at
    // character 3,500.
    EXPECT_EQ(split_message(line_of(2000) + "\n" + line_of(2000, 'b')).size(), 2u);
    // With no line break to cut at, the line is cut hard at the limit: 3,500 + 3,500 + 1,000 =
    // 8,000.
    EXPECT_EQ(counts(split_message(line_of(8000))), (std::vector<std::size_t>{3500, 3500, 1000}));
    // Characters, not bytes: 3,000 Cyrillic letters are 6,000 bytes and still one part.
    std::string cyrillic;
    for (int i = 0; i < 3000; ++i)
        cyrillic += "ж";
    EXPECT_EQ(split_message(cyrillic).size(), 1u);
    // An empty or blank text still yields one part, the empty string, so callers can count on
    // parts[0]. It is also why sending an empty text makes a request at all.
    EXPECT_EQ(split_message(""), (std::vector<std::string>{""}));
    EXPECT_EQ(split_message(" \n\n "), (std::vector<std::string>{""}));
    // CRLF becomes LF and whitespace at the end of the text is dropped.
    EXPECT_EQ(split_message("a\r\nb  \n\n"), (std::vector<std::string>{"a\nb"}));

    // The fence is indented by two spaces and opens after an ordinary line. The whole text is 17 +
    // 50 * 100 + 9 = 5,026 characters, so the cut has to fall inside the code block.
    std::string block = "Код:\n  ```python\n";
    for (int i = 0; i < 50; ++i)
        block += line_of(99, 'x') + "\n";
    block += "```\nконец";
    auto parts = split_message(block);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(parts[0].ends_with("\n```\n")) << parts[0].substr(parts[0].size() - 20);
    // The second part reopens the fence with its language but without the indent, so the code
    // keeps its formatting in a message of its own.
    EXPECT_TRUE(parts[1].starts_with("```python\n" + line_of(99, 'x'))) << parts[1].substr(0, 20);
    EXPECT_TRUE(parts[1].ends_with("```\nконец"));
    // 3,504 is the 3,500 limit plus the four characters of the closing fence line that a cut
    // inside a block adds.
    for (const auto& part : parts)
        EXPECT_LE(text::char_count(part), 3504u);
}

// Telegram counts its limit in UTF-16 code units of the text as sent: every part stays within
// it both converted to HTML and as the plain part, and nothing of the text is lost or doubled.
TEST(TelegramSplitTest, KeepsEveryPartWithinTelegramsLimitAsSent)
{
    auto repeat = [](std::string_view piece, std::size_t times, std::string_view separator = "") {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) {
            out += piece;
            out += separator;
        }
        return out;
    };
    struct Row {
        const char* name;
        std::string text;
        std::string_view piece;  // counted in the parts to see nothing lost
        std::size_t pieces;
        std::size_t parts;
    };
    // The part counts follow from UTF-16 units after conversion, not from characters, which stay
    // under 3,500 in each row. An emoji is two units: 3,000 make 6,000, so two parts. An ampersand
    // becomes five units: 2,000 make 10,000, so three parts. A code span with its space becomes 15
    // units: 800 make 12,000, again three parts.
    const Row rows[] = {
        {"3,000 emoji in one line", repeat("😀", 3000), "😀", 3000, 2},
        {"emoji in short lines", repeat("😀😀😀😀😀😀😀😀😀", 330, "\n"), "😀", 2970, 2},
        {"ampersands grow fivefold", repeat("&", 2000), "&", 2000, 3},
        {"code spans", repeat("`x` ", 800), "x", 800, 3},
    };
    auto units = [](std::string_view text) { return FakeBotApi::utf16_units(std::string(text)); };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parts = split_message(row.text);
        EXPECT_EQ(parts.size(), row.parts);
        std::size_t pieces = 0;
        for (const auto& part : parts) {
            EXPECT_LE(units(markdown_to_telegram_html(part)), 4096u);
            EXPECT_LE(units(part), 4096u);
            // Pieces are counted instead of comparing joined text, because whitespace at the end
            // may be trimmed. Stepping on by one byte cannot count an emoji twice, since no match
            // can start inside its UTF-8 bytes.
            for (auto at = part.find(row.piece); at != std::string::npos; at = part.find(row.piece, at + 1))
                ++pieces;
        }
        EXPECT_EQ(pieces, row.pieces);
    }
}

// A line too long for one part is cut between user-perceived characters: a flag, an emoji with
// its skin tone, a family joined by ZWJ or a letter with its accents never falls across two
// messages, and every part still keeps both limits.
TEST(TelegramSplitTest, CutsLongLinesBetweenWholeCharacters)
{
    const std::string flag = "🇷🇺";                         // two regional indicators
    const std::string thumbs = "👍🏽";                       // emoji and skin-tone modifier
    const std::string family = "👨\u200D👩\u200D👧";        // five characters joined by ZWJ
    const std::string accented = "e\u0301\u0323";             // a letter and two combining marks
    auto repeat = [](std::string_view piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i)
            out += piece;
        return out;
    };
    struct Row {
        const char* name;
        std::string text;
        std::size_t first_part_chars;
    };
    // At 3,499 characters one place is left, so a two-character flag moves whole to the next part,
    // while 3,497 plus the three-character accented letter is exactly 3,500 and stays. In the rows
    // for the UTF-16 limit each symbol is two characters and four units: 1 + 1,021 * 4 = 4,085
    // units. One more would make 4,089, still below 4,096, so these rows also pin the small
    // reserve the splitter keeps.
    const Row rows[] = {
        {"flag at the character limit", line_of(3499) + flag + line_of(600), 3499},
        {"skin tone at the character limit", line_of(3499) + thumbs + line_of(600), 3499},
        {"ZWJ family across the character limit", line_of(3498) + family + line_of(600), 3498},
        {"combining accents at the character limit", line_of(3499) + accented + line_of(600), 3499},
        {"accents just inside the limit stay whole", line_of(3497) + accented + line_of(600), 3500},
        {"flags past Telegram's UTF-16 limit", "a" + repeat(flag, 2000), 1 + 2 * 1021},
        {"skin tones past Telegram's UTF-16 limit", "a" + repeat(thumbs, 2000), 1 + 2 * 1021},
        // One character made of more than a whole part: cut anyway, so the limits still hold.
        {"accents beyond a whole part", "e" + repeat("\u0301", 5000), 3500},
    };
    auto units = [](std::string_view text) { return FakeBotApi::utf16_units(std::string(text)); };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parts = split_message(row.text);
        // Stops the row here if nothing was cut, since the checks below would then say nothing
        // about where the cut falls.
        ASSERT_GE(parts.size(), 2u);
        EXPECT_EQ(text::char_count(parts[0]), row.first_part_chars);
        std::string joined;
        for (const auto& part : parts) {
            EXPECT_LE(text::char_count(part), telegram_part_limit_chars);
            EXPECT_LE(units(markdown_to_telegram_html(part)), 4096u);
            joined += part;
        }
        // These texts hold no whitespace or fences, so nothing is trimmed or added and the parts
        // must join back to exactly the input.
        EXPECT_EQ(joined, row.text);
    }
}

TEST(TelegramHtmlTest, ConvertsTheSmallMarkdownSubset)
{
    struct Row {
        const char* markdown;
        const char* html;
    };
    // Escaping applies inside code too, but bold markers there stay literal. An unclosed code
    // span, bold run or fence is closed at the end of the text. In the fifth row the backtick
    // closes the open bold before the code starts, and the last pair of asterisks opens a new bold
    // that ends empty. A fence's language word is dropped, and headings, lists and links pass
    // through unchanged.
    const Row rows[] = {
        {"a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
        {"`x<y>`", "<code>x&lt;y&gt;</code>"},
        {"a `b", "a <code>b</code>"},
        {"**a** b **c", "<b>a</b> b <b>c</b>"},
        {"**a `b** c` d**", "<b>a </b><code>b** c</code> d<b></b>"},
        {"# Заголовок\n- пункт [ссылка](x)", "# Заголовок\n- пункт [ссылка](x)"},
        {"```py\n**x** `y` <z>\n```\nпосле  \n\n", "<pre>**x** `y` &lt;z&gt;\n</pre>\nпосле"},
        {"```\nоткрыт", "<pre>открыт\n</pre>"},
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.markdown);
        EXPECT_EQ(markdown_to_telegram_html(row.markdown), row.html);
    }
}

// Runs the client inside a real app against the fake server. The members are destroyed in reverse
// order, so the app goes first, then the environment override, and the server last. Keep that
// order, or a request still in progress could outlive the server it talks to.
class TelegramClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the app is built, so that the app never runs with another Bot API address.
        api_env_.emplace("KAVRA_TELEGRAM_API", bot_.base());
        AppHarness::Options options;
        // Telegram's "retry after" waits are cut short.
        options.timing.telegram_retry_after_cap = std::chrono::milliseconds(5);
        harness_ = std::make_unique<AppHarness>(std::move(options));
    }

    Telegram& telegram() { return harness_->app().state<Telegram>(); }

    // Spawns the coroutine on the app's own executor and blocks the test thread until it ends; an
    // exception thrown in it comes out of get(). Call it from the test thread only, because a
    // runtime thread waiting here could be the one the coroutine needs.
    template<typename T>
    T run(boost::asio::awaitable<T> task)
    {
        return boost::asio::co_spawn(harness_->app().runtime().executor(), std::move(task), boost::asio::use_future)
            .get();
    }

    Result<Json> call(std::string method, Json body)
    {
        // The future's value must be default-constructible.
        auto task = [&]() -> boost::asio::awaitable<std::optional<Result<Json>>> {
            // The lambda and the arguments are captured by reference. That holds because run()
            // returns only after the coroutine has ended, while this frame is still alive.
            auto calling = background::bot_api(telegram(), fake_bot_token, method, body);
            co_return co_await std::move(calling);
        };
        // The coroutine fills the optional on its normal path, and a throw leaves through get(),
        // so there is a value to dereference.
        return *run(task());
    }

    // Returns the message id of the last part, or nothing if that part was not delivered or no
    // owner is linked.
    std::optional<std::int64_t> send(std::string text, std::optional<Json> keyboard = std::nullopt)
    {
        return run(background::send_message(telegram(), fake_bot_token, text, std::move(keyboard)));
    }

    // The user id 7001 and the chat id 7002 differ on purpose of the checks: messages must carry
    // 7002. A failed assertion here ends only this helper, not the test that called it.
    void link_owner() { ASSERT_TRUE(telegram().bind_owner(7001, 7002, std::string("owner"))); }

    FakeBotApi bot_;
    std::optional<ScopedEnv> api_env_;
    std::unique_ptr<AppHarness> harness_;
};

TEST_F(TelegramClientTest, OnlyTheBodyDecides)
{
    auto typing = call("sendChatAction", Json{{"chat_id", 1}, {"action", "typing"}});
    ASSERT_TRUE(typing) << typing.error().message;
    EXPECT_EQ(*typing, true);
    EXPECT_EQ(bot_.requests().back().target, "/bot123:ABC/sendChatAction");
    EXPECT_EQ(Json::parse(bot_.requests().back().body), (Json{{"chat_id", 1}, {"action", "typing"}}));
    EXPECT_TRUE(call("answerCallbackQuery", Json{{"callback_query_id", "q"}, {"text", "ок"}}));
    EXPECT_TRUE(call("editMessageReplyMarkup", Json{{"chat_id", 1}, {"message_id", 2}}));

    struct Row {
        const char* name;
        std::string body;
        // An optional holding JSON null means success with a null result, as in the row without a
        // result; an empty optional means that an error is expected.
        std::optional<Json> result;
        std::optional<std::string> error;
    };
    // Success needs "ok" to be the boolean true: the string "true" is refused like a missing
    // object. Where a refusal has no description, the general error text stands in.
    const Row rows[] = {
        {"ok on a 500", R"({"ok":true,"result":{"message_id":5}})", Json{{"message_id", 5}}, {}},
        {"ok without result", R"({"ok":true})", Json(nullptr), {}},
        {"refused without description", R"({"ok":false})", {}, "Telegram: ошибка"},
        {"refused with description", R"({"ok":false,"description":"Bad Request"})", {}, "Telegram: Bad Request"},
        {"ok not boolean", R"({"ok":"true","result":1})", {}, "Telegram: ошибка"},
        {"not an object", R"([1])", {}, "Telegram: ошибка"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bot_.change([&](auto& b) { b.raw_answer = row.body; });
        auto answer = call("getMe", Json::object());
        if (row.result) {
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(*answer, *row.result);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().message, *row.error);
        }
    }
}

TEST_F(TelegramClientTest, SendsNothingWithoutAnOwnerChat)
{
    EXPECT_EQ(send("привет"), std::nullopt);
    EXPECT_TRUE(bot_.requests().empty());
}

TEST_F(TelegramClientTest, SendsPartsInOrderWithTheKeyboardUnderTheLast)
{
    link_owner();
    // The second line with the third would take 3,490 + 1 + 15 = 3,506 characters, six over the
    // limit, so the short last line becomes a third part.
    std::string text = line_of(3000) + "\n" + line_of(3490, 'b') + "\n**готово** <ok>";
    Json keyboard = Json::array({Json::array({Json{{"text", "Да"}, {"callback_data", "q1:y"}}})});
    auto id = send(text, keyboard);
    auto sent = bot_.sent_messages();
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i]["chat_id"], 7002);
        EXPECT_EQ(sent[i]["parse_mode"], "HTML");
        EXPECT_EQ(sent[i]["disable_web_page_preview"], true);
        EXPECT_EQ(sent[i].contains("reply_markup"), i == 2);
    }
    EXPECT_EQ(sent[2]["reply_markup"], (Json{{"inline_keyboard", keyboard}}));
    EXPECT_EQ(sent[2]["text"], "<b>готово</b> &lt;ok&gt;");
    // The fake numbers delivered messages from 100, so the third part has id 102.
    EXPECT_EQ(id, 102);
}

TEST_F(TelegramClientTest, RefusedHtmlGoesAgainAsThePlainPart)
{
    link_owner();
    bot_.change([](auto& b) { b.refuse_html = true; });
    // The refused HTML attempt takes no id, so the plain retry is the first delivered message,
    // number 100.
    EXPECT_EQ(send("**жирный** `код`"), 100);
    auto sent = bot_.sent_messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["text"], "<b>жирный</b> <code>код</code>");
    // The retry sends the part's original Markdown, not the converted HTML, and leaves out
    // parse_mode. Otherwise the same markup would be parsed and refused again.
    EXPECT_EQ(sent[1], (Json{{"chat_id", 7002}, {"text", "**жирный** `код`"}, {"disable_web_page_preview", true}}));

    // Refused both ways: the part is lost, and the notice that says so is tried too.
    bot_.change([](auto& b) {
        b.refuse_html = false;
        b.refuse_all = true;
    });
    EXPECT_EQ(send("потеряно"), std::nullopt);
    sent = bot_.sent_messages();
    // Two messages from the first send, then three more: the part as HTML, the part as plain text,
    // and the notice, which is tried just once.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[4]["text"], background::cut_message_notice);
}

TEST_F(TelegramClientTest, ALostPartIsFollowedByANoticeAfterTheLast)
{
    link_owner();
    bot_.change([](auto& b) { b.refuse_text = "потеряно"; });
    // Two lines of over 3,400 characters cannot share a part, so each line is a part of its own
    // and refusing one word loses exactly the middle one.
    std::string text = line_of(3400) + "\nпотеряно " + line_of(3400, 'b') + "\nтретья " + line_of(3400, 'c');
    Json keyboard = Json::array({Json::array({Json{{"text", "Да"}, {"callback_data", "q1:y"}}})});
    // The last part's id, not the notice's: the buttons are under that part.
    EXPECT_EQ(send(text, keyboard), 101);
    // Holds only accepted messages, so the order checked here is what the owner sees: first part,
    // last part, notice.
    auto delivered = bot_.delivered_messages();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0]["text"], line_of(3400));
    EXPECT_EQ(delivered[1]["text"], "третья " + line_of(3400, 'c'));
    EXPECT_TRUE(delivered[1].contains("reply_markup"));
    EXPECT_EQ(delivered[2], (Json{{"chat_id", 7002}, {"text", background::cut_message_notice},
                                  {"disable_web_page_preview", true}}));
}

// Telegram's flood control: the part waits the time asked and goes again as it was, so the
// whole text arrives in order with its formatting.
TEST_F(TelegramClientTest, TooManyRequestsIsWaitedOutAndThePartSentAgain)
{
    bot_.change([](auto& b) { b.raw_answer = R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 7","parameters":{"retry_after":7}})"; });
    const Json empty = Json::object();
    auto task = [&]() -> boost::asio::awaitable<std::optional<background::BotApiAnswer>> {
        auto calling = background::bot_api_answer(telegram(), fake_bot_token, "getMe", empty);
        co_return co_await std::move(calling);
    };
    // Besides the error text, the answer carries the code and the wait as values, so a sender can
    // tell flood control from a refusal without parsing the message.
    auto refused = *run(task());
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error().message, "Telegram: Too Many Requests: retry after 7");
    EXPECT_EQ(refused.error_code, 429);
    EXPECT_EQ(refused.retry_after, std::chrono::seconds(7));
    // The raw answer would otherwise go on replacing the fake's normal answers, and the sends
    // below could not succeed.
    bot_.change([](auto& b) { b.raw_answer.reset(); });

    link_owner();
    // The fake asks for an hour, but the cap from SetUp cuts each wait to 5 ms. Two refusals in a
    // row show that one part may be retried more than once.
    bot_.change([](auto& b) {
        b.too_many_requests = 2;
        b.retry_after = 3600;
    });
    std::string text =
        "**первая** " + line_of(3400) + "\n`вторая` " + line_of(3400, 'b') + "\nтретья " + line_of(3400, 'c');
    EXPECT_EQ(send(text), 102);
    auto delivered = bot_.delivered_messages();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0]["text"], "<b>первая</b> " + line_of(3400));
    EXPECT_EQ(delivered[1]["text"], "<code>вторая</code> " + line_of(3400, 'b'));
    EXPECT_EQ(delivered[2]["text"], "третья " + line_of(3400, 'c'));
    for (const auto& message : delivered)
        EXPECT_EQ(message["parse_mode"], "HTML");
    // Three deliveries plus the two refused attempts. A fallback to plain text would show as a
    // message without parse_mode in the loop above.
    EXPECT_EQ(bot_.sent_messages().size(), 5u);

    // A part of 3,000 emoji goes whole, within the limit.
    std::string emoji;
    for (int i = 0; i < 3000; ++i)
        emoji += "😀";
    EXPECT_TRUE(send(emoji));
    delivered = bot_.delivered_messages();
    // 3,000 emoji are 6,000 UTF-16 units, so this send adds two messages to the three before it,
    // and joining them must give the emoji back.
    ASSERT_EQ(delivered.size(), 5u);
    EXPECT_EQ(delivered[3]["text"].get<std::string>() + delivered[4]["text"].get<std::string>(), emoji);
}

TEST_F(TelegramClientTest, AnEmptyTextIsOneRefusedPart)
{
    link_owner();
    EXPECT_EQ(send(""), std::nullopt);
    auto sent = bot_.sent_messages();
    // The single empty part is tried as HTML and then as plain text. Unlike a lost part with
    // content, it brings no notice, which would have been a third message.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["text"], "");
    EXPECT_FALSE(sent[1].contains("parse_mode"));
}

TEST_F(TelegramClientTest, FlushStepsSendsTheQueueAsOneMessage)
{
    link_owner();
    // With nothing queued the flush makes no request, even though an owner is linked.
    run(background::flush_steps(telegram(), fake_bot_token));
    EXPECT_TRUE(bot_.requests().empty());

    telegram().queue_step_line("• a");
    telegram().queue_step_line("• b");
    run(background::flush_steps(telegram(), fake_bot_token));
    auto sent = bot_.sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["text"], "• a\n• b");
    // The flush took the lines out of the queue, so a later flush cannot send them a second time.
    EXPECT_TRUE(telegram().take_step_lines().empty());
}

}  // namespace
}  // namespace kavra::test
