#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::background {

class Telegram;

// The largest Bot API answer read whole. A full getUpdates batch (100 updates of at most 4096
// characters each, with their replies and entities) stays well below it.
inline constexpr std::size_t bot_api_answer_cap_bytes = std::size_t(16) << 20;

// What one Bot API call gave: the `result` or the error text (as `bot_api` words them), and,
// when Telegram refused the call, its `error_code` and the seconds its `parameters.retry_after`
// asks to wait before the next try (429 Too Many Requests).
struct BotApiAnswer {
    Result<Json> result;
    std::optional<std::int64_t> error_code;
    std::optional<std::chrono::seconds> retry_after;
};

// One Bot API call: a JSON POST of `body` to "{api_base}/bot{token}/{method}" on the bridge's
// HTTP client, sending and reading the whole answer within the state's request limit. Only the
// answer's body decides, never its status. Returns a copy of the body's `result` (null when it
// has none), or one of: "Telegram недоступен: {причина}" (no answer, or the limit passed),
// "Telegram: {текст разбора}" (the body is not JSON), "Telegram: ответ больше 16 МБ" (the
// body passed `bot_api_answer_cap_bytes`; nothing of it is used), "Telegram: {description}" or
// "Telegram: ошибка" (`ok` is not true). The token never appears in an error text. Runs on the
// awaiting coroutine's executor; cancelling the wait drops the request.
boost::asio::awaitable<Result<Json>> bot_api(const Telegram& telegram, std::string_view token, std::string_view method,
                                            const Json& body);

// `bot_api`, keeping what Telegram said about a refusal.
boost::asio::awaitable<BotApiAnswer> bot_api_answer(const Telegram& telegram, std::string_view token,
                                                    std::string_view method, const Json& body);

}  // namespace kavra::background
