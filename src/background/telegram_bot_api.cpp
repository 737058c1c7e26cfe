#include "background/telegram_bot_api.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "background/telegram_state.hpp"
#include "core/http/client.hpp"
#include "core/url.hpp"

namespace kavra::background {

namespace {

namespace asio = boost::asio;

// The whole answer of one call, or why there is none.
// The token goes into the path as it is when it is made of the characters Telegram's tokens
// use; anything else is percent-encoded, so no token can reach another path or the query.
std::string token_path_segment(std::string_view token)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : token) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':'
            || c == '_' || c == '-';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

BotApiAnswer failed(Error error)
{
    return BotApiAnswer{.result = std::move(error)};
}

Error bot_api_unreachable(std::string_view cause, std::string_view token)
{
    return Error(ErrorCode::failed, hide_token("Telegram недоступен: " + std::string(cause), token));
}

// Telegram's own account of a refusal: `error_code` and `parameters.retry_after`, when they are
// whole numbers (a wait is never negative).
void read_refusal(const Json& value, BotApiAnswer& answer)
{
    auto code = value.find("error_code");
    if (code != value.end() && code->is_number_integer())
        answer.error_code = code->get<std::int64_t>();
    auto parameters = value.find("parameters");
    if (parameters == value.end() || !parameters->is_object())
        return;
    auto retry = parameters->find("retry_after");
    if (retry != parameters->end() && retry->is_number_integer())
        answer.retry_after = std::chrono::seconds(std::max<std::int64_t>(0, retry->get<std::int64_t>()));
}

}  // namespace

asio::awaitable<Result<Json>> bot_api(const Telegram& telegram, std::string_view token, std::string_view method,
                                     const Json& body)
{
    auto calling = bot_api_answer(telegram, token, method, body);
    BotApiAnswer answer = co_await std::move(calling);
    co_return std::move(answer.result);
}

asio::awaitable<BotApiAnswer> bot_api_answer(const Telegram& telegram, std::string_view token,
                                             std::string_view method, const Json& body)
{
    std::string address = telegram.api_base() + "/bot" + token_path_segment(token) + "/" + std::string(method);
    auto url = Url::parse(address);
    if (!url)
        co_return failed(bot_api_unreachable("неверный адрес Bot API", token));
    http::HeaderMap headers;
    headers.set("Content-Type", "application/json");
    http::RedirectRequest request{
        .method = "POST", .url = std::move(*url), .headers = std::move(headers), .body = dump_compact(body)};

    auto fetching =
        http::fetch_whole(telegram.client(), std::move(request), telegram.request_limit(), bot_api_answer_cap_bytes);
    http::WholeAnswer answer = co_await std::move(fetching);
    if (answer.late)
        co_return failed(bot_api_unreachable("нет ответа вовремя", token));
    // Telegram did answer, with more than any call of ours can take: refused like a body that is
    // no JSON, and nothing of it is used.
    if (answer.failure && answer.failure->over_cap)
        co_return failed(Error(ErrorCode::failed,
                               "Telegram: ответ больше " + std::to_string(bot_api_answer_cap_bytes >> 20) + " МБ"));
    if (answer.failure)
        co_return failed(bot_api_unreachable(answer.failure->cause.empty() ? "нет связи" : answer.failure->cause, token));

    auto parsed = parse_json(answer.body);
    if (!parsed) {
        const Error& error = parsed.error();
        std::string reason = error.detail.empty() ? error.message : error.detail;
        co_return failed(Error(ErrorCode::failed, hide_token("Telegram: " + reason, token)));
    }
    const Json& value = *parsed;
    auto ok = value.is_object() ? value.find("ok") : value.end();
    if (!value.is_object() || ok == value.end() || !ok->is_boolean() || !ok->get<bool>()) {
        std::string description = "ошибка";
        if (value.is_object()) {
            auto found = value.find("description");
            if (found != value.end() && found->is_string())
                description = found->get<std::string>();
        }
        BotApiAnswer refused = failed(Error(ErrorCode::failed, hide_token("Telegram: " + description, token)));
        if (value.is_object())
            read_refusal(value, refused);
        co_return refused;
    }
    auto result = value.find("result");
    co_return BotApiAnswer{.result = result == value.end() ? Json(nullptr) : *result};
}

}  // namespace kavra::background
