#include "background/telegram_send.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "background/telegram_bot_api.hpp"
#include "background/telegram_format.hpp"
#include "background/telegram_state.hpp"
#include "core/text.hpp"

namespace kavra::background {

namespace asio = boost::asio;

namespace {

// The most calls one part takes: its HTML, the plain part once Telegram refuses the HTML, and a
// call after each "Too Many Requests" wait.
constexpr int part_tries = 5;

// Sends one part: after each "Too Many Requests" the same body goes again once the wait that
// Telegram asks for has passed (at most the state's cap); when Telegram refuses the body
// otherwise and `plain` is given, the plain part goes once in its place, without parse mode.
// Answers the last call's result.
asio::awaitable<Result<Json>> send_part(Telegram& telegram, std::string_view token, Json body,
                                        std::optional<std::string_view> plain)
{
    for (int tries = 1;; ++tries) {
        auto sending = bot_api_answer(telegram, token, "sendMessage", body);
        BotApiAnswer answer = co_await std::move(sending);
        if (answer.result || tries == part_tries)
            co_return std::move(answer.result);
        if (answer.error_code == 429 && answer.retry_after) {
            auto wait = std::min<std::chrono::milliseconds>(*answer.retry_after, telegram.retry_after_cap());
            asio::steady_timer timer(co_await asio::this_coro::executor, wait);
            co_await timer.async_wait(asio::use_awaitable);
            continue;
        }
        if (!plain)
            co_return std::move(answer.result);
        // Telegram refuses HTML it cannot parse: the plain part still reaches the owner.
        body["text"] = std::string(*plain);
        body.erase("parse_mode");
        plain.reset();
    }
}

}  // namespace

asio::awaitable<std::optional<std::int64_t>> send_message(Telegram& telegram, std::string_view token,
                                                          std::string_view text, std::optional<Json> keyboard)
{
    BotConfig config = telegram.config();
    if (!config.owner_chat)
        co_return std::nullopt;
    std::vector<std::string> parts = split_message(text);
    std::optional<std::int64_t> delivered;
    bool cut = false;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        Json body = {
            {"chat_id", *config.owner_chat},
            {"text", markdown_to_telegram_html(parts[index])},
            {"parse_mode", "HTML"},
            {"disable_web_page_preview", true},
        };
        if (keyboard && index + 1 == parts.size())
            body["reply_markup"] = Json{{"inline_keyboard", *keyboard}};
        auto sending = send_part(telegram, token, std::move(body), parts[index]);
        Result<Json> sent = co_await std::move(sending);
        if (!sent) {
            // An empty part carries nothing that could be missed.
            cut = cut || !text::is_blank(parts[index]);
            continue;
        }
        if (sent->is_object()) {
            auto id = sent->find("message_id");
            if (id != sent->end() && id->is_number_integer())
                delivered = id->get<std::int64_t>();
        }
    }
    if (cut) {
        // No part goes missing unnoticed: the owner learns where the whole text is.
        Json notice = {
            {"chat_id", *config.owner_chat},
            {"text", std::string(cut_message_notice)},
            {"disable_web_page_preview", true},
        };
        auto noticing = send_part(telegram, token, std::move(notice), std::nullopt);
        Result<Json> noticed = co_await std::move(noticing);
        if (!noticed)
            std::fprintf(stderr, "telegram: часть ответа не доставлена: %s\n", noticed.error().message.c_str());
    }
    co_return delivered;
}

asio::awaitable<void> flush_steps(Telegram& telegram, std::string_view token)
{
    std::vector<std::string> lines = telegram.take_step_lines();
    if (lines.empty())
        co_return;
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty())
            text += '\n';
        text += line;
    }
    auto sending = send_message(telegram, token, text);
    co_await std::move(sending);
}

}  // namespace kavra::background
