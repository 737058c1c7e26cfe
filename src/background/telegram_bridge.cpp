/*
 * Fetches the bot token on the blocking pool, clears a message's buttons through the Bot API, and
 * launches detached coroutines on the runtime's executor. Launching is paired with a counter in
 * Telegram: a task is counted in before it is spawned and counted out when it completes, also when
 * it ends by an exception.
 */
#include "background/telegram_bridge.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>

#include "host/app.hpp"
#include "background/telegram_bot_api.hpp"
#include "background/telegram_state.hpp"
#include "core/credentials.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace kavra::background {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::string>> read_bot_token(host::App& app)
{
    auto credentials = app.try_state<Credentials>();
    if (!credentials)
        co_return std::nullopt;
    // The lambda holds the shared pointer by value, so the credentials store outlives the read.
    auto read = [credentials] { return bot_token(*credentials); };
    co_return co_await run_blocking(app.runtime(), read);
}

asio::awaitable<void> remove_buttons(const Telegram& telegram, std::string token, std::int64_t chat_id,
                                     std::int64_t message_id)
{
    Json body = {
        {"chat_id", chat_id},
        {"message_id", message_id},
        {"reply_markup", Json{{"inline_keyboard", Json::array()}}},
    };
    auto editing = bot_api(telegram, token, "editMessageReplyMarkup", body);
    // Best effort: buttons left on an old message answer "already handled".
    (void)co_await std::move(editing);
}

void spawn_bridge_task(host::App& app, asio::awaitable<void> task)
{
    Telegram* telegram = app.try_state<Telegram>().get();
    if (telegram)
        telegram->task_started();
    // Ignoring the exception_ptr drops whatever the task threw. The captured pointer is raw and
    // owns nothing, so Telegram must outlive the task.
    asio::co_spawn(app.runtime().executor(), std::move(task), [telegram](std::exception_ptr) {
        if (telegram)
            telegram->task_ended();
    });
}

}  // namespace kavra::background
