#include "background/telegram_send.hpp"

#include <string>
#include <utility>
#include <vector>

#include "background/telegram_bot_api.hpp"
#include "background/telegram_format.hpp"
#include "background/telegram_state.hpp"

namespace kavra::background {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::int64_t>> send_message(Telegram& telegram, std::string_view token,
                                                          std::string_view text, std::optional<Json> keyboard)
{
    BotConfig config = telegram.config();
    if (!config.owner_chat)
        co_return std::nullopt;
    std::vector<std::string> parts = split_message(text);
    std::optional<std::int64_t> delivered;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        Json body = {
            {"chat_id", *config.owner_chat},
            {"text", markdown_to_telegram_html(parts[index])},
            {"parse_mode", "HTML"},
            {"disable_web_page_preview", true},
        };
        if (keyboard && index + 1 == parts.size())
            body["reply_markup"] = Json{{"inline_keyboard", *keyboard}};
        auto sending = bot_api(telegram, token, "sendMessage", body);
        Result<Json> sent = co_await std::move(sending);
        if (!sent) {
            // Telegram refuses HTML it cannot parse: the plain part still reaches the owner.
            body["text"] = parts[index];
            body.erase("parse_mode");
            auto resending = bot_api(telegram, token, "sendMessage", body);
            sent = co_await std::move(resending);
        }
        if (sent && sent->is_object()) {
            auto id = sent->find("message_id");
            if (id != sent->end() && id->is_number_integer())
                delivered = id->get<std::int64_t>();
        }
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
