// The Bot API client, message splitting and conversion, and sending to the owner, against a fake
// Bot API on 127.0.0.1.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app.hpp"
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
using background::Telegram;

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
    EXPECT_EQ(split_message(line_of(3499)).size(), 1u);
    EXPECT_EQ(split_message(line_of(2000) + "\n" + line_of(2000, 'b')).size(), 2u);
    EXPECT_EQ(counts(split_message(line_of(8000))), (std::vector<std::size_t>{3500, 3500, 1000}));
    // Characters, not bytes: 3,000 Cyrillic letters are 6,000 bytes and still one part.
    std::string cyrillic;
    for (int i = 0; i < 3000; ++i)
        cyrillic += "ж";
    EXPECT_EQ(split_message(cyrillic).size(), 1u);
    EXPECT_EQ(split_message(""), (std::vector<std::string>{""}));
    EXPECT_EQ(split_message(" \n\n "), (std::vector<std::string>{""}));
    EXPECT_EQ(split_message("a\r\nb  \n\n"), (std::vector<std::string>{"a\nb"}));

    std::string block = "Код:\n  ```python\n";
    for (int i = 0; i < 50; ++i)
        block += line_of(99, 'x') + "\n";
    block += "```\nконец";
    auto parts = split_message(block);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(parts[0].ends_with("\n```\n")) << parts[0].substr(parts[0].size() - 20);
    EXPECT_TRUE(parts[1].starts_with("```python\n" + line_of(99, 'x'))) << parts[1].substr(0, 20);
    EXPECT_TRUE(parts[1].ends_with("```\nконец"));
    for (const auto& part : parts)
        EXPECT_LE(text::char_count(part), 3504u);
}

TEST(TelegramHtmlTest, ConvertsTheSmallMarkdownSubset)
{
    struct Row {
        const char* markdown;
        const char* html;
    };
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

class TelegramClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        api_env_.emplace("KAVRA_TELEGRAM_API", bot_.base());
        harness_ = std::make_unique<AppHarness>();
    }

    Telegram& telegram() { return harness_->app().state<Telegram>(); }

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
            auto calling = background::bot_api(telegram(), fake_bot_token, method, body);
            co_return co_await std::move(calling);
        };
        return *run(task());
    }

    std::optional<std::int64_t> send(std::string text, std::optional<Json> keyboard = std::nullopt)
    {
        return run(background::send_message(telegram(), fake_bot_token, text, std::move(keyboard)));
    }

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
        std::optional<Json> result;
        std::optional<std::string> error;
    };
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
    EXPECT_EQ(id, 102);
}

TEST_F(TelegramClientTest, RefusedHtmlGoesAgainAsThePlainPart)
{
    link_owner();
    bot_.change([](auto& b) { b.refuse_html = true; });
    EXPECT_EQ(send("**жирный** `код`"), 100);
    auto sent = bot_.sent_messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["text"], "<b>жирный</b> <code>код</code>");
    EXPECT_EQ(sent[1], (Json{{"chat_id", 7002}, {"text", "**жирный** `код`"}, {"disable_web_page_preview", true}}));

    // Refused both ways: the part is lost and the next one still goes.
    bot_.change([](auto& b) {
        b.refuse_html = false;
        b.refuse_all = true;
    });
    EXPECT_EQ(send("потеряно"), std::nullopt);
    EXPECT_EQ(bot_.sent_messages().size(), 4u);
}

TEST_F(TelegramClientTest, AnEmptyTextIsOneRefusedPart)
{
    link_owner();
    EXPECT_EQ(send(""), std::nullopt);
    auto sent = bot_.sent_messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["text"], "");
    EXPECT_FALSE(sent[1].contains("parse_mode"));
}

TEST_F(TelegramClientTest, FlushStepsSendsTheQueueAsOneMessage)
{
    link_owner();
    run(background::flush_steps(telegram(), fake_bot_token));
    EXPECT_TRUE(bot_.requests().empty());

    telegram().queue_step_line("• a");
    telegram().queue_step_line("• b");
    run(background::flush_steps(telegram(), fake_bot_token));
    auto sent = bot_.sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["text"], "• a\n• b");
    EXPECT_TRUE(telegram().take_step_lines().empty());
}

}  // namespace
}  // namespace kavra::test
