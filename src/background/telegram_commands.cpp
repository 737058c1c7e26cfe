/*
 * Implements the commands that show and change the bot's setup: its token, its settings and its
 * linked owner. A command that changes something writes first, returns the error if the write
 * fails, and otherwise answers with a status built afterwards. Settings are edited through
 * Telegram's change_config, which is given a callback working on a BotConfig. Changes that may
 * give the poller work wake it after the write; unlinking does not. Setting a token is the one
 * command that uses the network: it asks getMe about the token before storing it.
 */
#include "background/telegram_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "background/blocking_command.hpp"
#include "background/telegram_bot_api.hpp"
#include "background/telegram_state.hpp"
#include "core/credentials.hpp"
#include "core/permission_mode.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace kavra::background {

namespace asio = boost::asio;

namespace {

constexpr std::size_t bot_token_limit_bytes = 100;

Json telegram_status_result(Telegram& telegram, Credentials& credentials)
{
    return host::ordered_result(telegram.status(credentials));
}

// The bot's user name from getMe's result, when it has one.
std::optional<std::string> bot_username(const Json& me)
{
    // An odd getMe result gives no name instead of an error, so the token is still stored, just
    // without a bot name.
    if (!me.is_object())
        return std::nullopt;
    auto found = me.find("username");
    if (found == me.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Plan is a valid permission mode but is refused here, so a patch cannot select it for bot runs.
bool is_run_mode_word(std::string_view word)
{
    auto mode = parse_permission_mode(word);
    return mode && *mode != PermissionMode::plan;
}

// Merges a partial update: an absent key leaves its setting alone, and an unusable value for
// enabled, model, mode or detail is skipped without an error. For example, {"enabled": true,
// "detail": "full"} turns the bot on and keeps the old detail.
void apply_telegram_patch(BotConfig& config, const Json& patch)
{
    if (!patch.is_object())
        return;
    if (auto value = patch.find("enabled"); value != patch.end() && value->is_boolean())
        config.enabled = value->get<bool>();
    if (auto value = patch.find("model"); value != patch.end() && value->is_string())
        config.model = value->get<std::string>();
    // Unlike the other keys, a present cwd always takes effect: null, an empty string or a value
    // of another type clears the folder, which is how a client returns to the default one.
    if (auto value = patch.find("cwd"); value != patch.end()) {
        if (value->is_string() && !value->get_ref<const std::string&>().empty())
            config.cwd = value->get<std::string>();
        else
            config.cwd.reset();
    }
    if (auto value = patch.find("mode"); value != patch.end() && value->is_string()
        && is_run_mode_word(value->get_ref<const std::string&>()))
        config.mode = value->get<std::string>();
    if (auto value = patch.find("detail"); value != patch.end() && value->is_string()) {
        const auto& detail = value->get_ref<const std::string&>();
        if (detail == "summary" || detail == "steps")
            config.detail = detail;
    }
}

Result<Json> telegram_status(host::Call& call)
{
    auto& app = call.app();
    return telegram_status_result(app.state<Telegram>(), app.state<Credentials>());
}

// Stores a verified token (or removes the token when `token` is empty) and brings the settings
// in line. Blocking: the credentials store and telegram.json are files.
struct StoreBotToken {
    std::shared_ptr<Telegram> telegram;
    std::shared_ptr<Credentials> credentials;
    std::string token;
    std::optional<std::string> username;

    Result<Json> operator()() const
    {
        std::optional<std::string> stored;
        if (!token.empty())
            stored = token;
        // The token is written before the settings, so a failure here leaves the settings
        // untouched.
        if (auto written = credentials->set_telegram_token(stored); !written)
            return std::move(written).error();
        auto changed = telegram->change_config([this](BotConfig& config) {
            // Without a token there is no bot to be linked to, so its name, owner and current chat
            // go and it is disabled. Model, cwd, mode and detail stay for the next token.
            if (token.empty()) {
                config.owner_id.reset();
                config.owner_chat.reset();
                config.owner_name.reset();
                config.bot.reset();
                config.chat.reset();
                config.enabled = false;
                return;
            }
            // The owner linked to another bot cannot be reached through this one.
            if (config.bot != username) {
                // With "alpha_bot" stored, a new token of alpha_bot keeps the owner, while a token
                // of "beta_bot" clears these three fields. The enabled flag and the current chat
                // are left alone in both cases.
                config.owner_id.reset();
                config.owner_chat.reset();
                config.owner_name.reset();
            }
            config.bot = username;
        });
        if (!changed)
            return std::move(changed).error();
        // Reached only after both writes succeeded; the kept error is cleared before the poller is
        // woken and the status is built.
        telegram->set_last_error(std::nullopt);
        telegram->wake_poller();
        return telegram_status_result(*telegram, *credentials);
    }
};

// A missing token and one of nothing but white space both mean removal and skip the checks. Any
// other token is trimmed, tested for its shape and then tried with getMe, and a failure at either
// step returns before anything is stored.
asio::awaitable<Result<Json>> telegram_set_token(host::Call& call)
{
    auto given = call.optional_arg<std::string>("token");
    if (!given)
        co_return std::move(given).error();
    auto& app = call.app();
    StoreBotToken store{
        .telegram = app.try_state<Telegram>(),
        .credentials = app.try_state<Credentials>(),
        .token = *given ? std::string(text::trim(**given)) : std::string(),
    };
    if (!store.token.empty()) {
        if (!looks_like_bot_token(store.token))
            co_return Error(ErrorCode::invalid_argument, "это не похоже на токен бота: он выглядит как 123456789:AA…");
        // A named local, because bot_api takes the body by reference and the token as a view: both
        // must stay alive in this coroutine until the await ends.
        Json empty_body = Json::object();
        auto asking = bot_api(*store.telegram, store.token, "getMe", empty_body);
        auto me = co_await std::move(asking);
        if (!me)
            co_return std::move(me).error();
        store.username = bot_username(*me);
    }
    // Only the file work goes to the pool; the wait for getMe above is asynchronous and holds no
    // pool thread.
    co_return co_await run_blocking_result(app.runtime(), store);
}

// A missing patch is treated as null: it changes no setting, yet still passes through
// change_config, wakes the poller and answers the status.
Result<Json> telegram_update(host::Call& call)
{
    auto& app = call.app();
    auto& telegram = app.state<Telegram>();
    auto patch = call.args().find("patch");
    const Json none = nullptr;
    const Json& given = patch == call.args().end() ? none : *patch;
    // The folder reaches the system when a run starts there, which would take it cut at a NUL.
    if (given.is_object()) {
        auto cwd = given.find("cwd");
        // Refused before change_config runs, so none of the patch's other keys is applied either.
        if (cwd != given.end() && cwd->is_string() && text::holds_nul(cwd->get_ref<const std::string&>()))
            return Error(ErrorCode::invalid_argument, "в папке проекта не может быть нулевого символа");
    }
    auto changed = telegram.change_config([&](BotConfig& config) { apply_telegram_patch(config, given); });
    if (!changed)
        return std::move(changed).error();
    telegram.wake_poller();
    return telegram_status_result(telegram, app.state<Credentials>());
}

Result<Json> telegram_link(host::Call& call)
{
    auto& app = call.app();
    auto& telegram = app.state<Telegram>();
    auto& credentials = app.state<Credentials>();
    // Checked first, so no link code is made while there is no bot to send it to.
    if (!bot_token(credentials))
        return Error(ErrorCode::failed, "сначала вставьте токен бота");
    auto made = telegram.new_link_code();
    if (!made)
        return std::move(made).error();
    // The poller polls while a code is stored, even with the bot disabled.
    telegram.wake_poller();
    return telegram_status_result(telegram, credentials);
}

// Clears the owner and disables the bot but keeps the token, the bot's name and the current chat,
// unlike removing the token.
Result<Json> telegram_unlink(host::Call& call)
{
    auto& app = call.app();
    auto& telegram = app.state<Telegram>();
    auto changed = telegram.change_config([](BotConfig& config) {
        config.owner_id.reset();
        config.owner_chat.reset();
        config.owner_name.reset();
        config.enabled = false;
    });
    if (!changed)
        return std::move(changed).error();
    // No wake-up: the poller finds the bot disabled at its next check and stops by itself.
    return telegram_status_result(telegram, app.state<Credentials>());
}

}  // namespace

bool looks_like_bot_token(std::string_view token)
{
    // Exactly 100 bytes still pass, and an empty text fails for want of a colon. Only the shape is
    // judged here; getMe decides whether the token works.
    if (token.size() > bot_token_limit_bytes || token.find(':') == std::string_view::npos)
        return false;
    // Steps by decoded character, not by byte, so white space that takes several bytes is tested
    // as one value.
    for (std::size_t at = 0; at < token.size();) {
        auto c = text::decode_at(token, at);
        if (text::is_white_space(c.value))
            return false;
        at += c.length;
    }
    return true;
}

void register_telegram_commands(host::Dispatcher& dispatcher)
{
    // The credentials store and telegram.json are files: every body runs on the blocking pool.
    dispatcher.add_async("telegram_status", on_blocking_pool<telegram_status>);
    // Registered without the wrapper because it is a coroutine itself: it awaits getMe and sends
    // only its storing step to the pool.
    dispatcher.add_async("telegram_set_token", telegram_set_token);
    dispatcher.add_async("telegram_update", on_blocking_pool<telegram_update>);
    dispatcher.add_async("telegram_link", on_blocking_pool<telegram_link>);
    dispatcher.add_async("telegram_unlink", on_blocking_pool<telegram_unlink>);
}

}  // namespace kavra::background
