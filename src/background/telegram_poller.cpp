/*
 * Runs the Telegram side of the agent: poll_updates fetches batches of updates and hands each to
 * handle_update, which passes button presses and messages to their handlers. A message is parsed
 * as a command, a link code or plain text; plain text from the owner answers a waiting question,
 * steers the run in progress or starts a new one in the bot's chat. The shared Telegram state
 * holds the settings, the current chat, the pending questions and the wake signal, while the read
 * offset lives only inside the loop. File and store work goes through run_blocking, so the
 * coroutines don't block on it. A new chat bears a default title until title_telegram_chat
 * replaces it in a task of its own.
 */
#include "background/telegram_poller.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "agent/agent.hpp"
#include "agent/runtime/run.hpp"
#include "agent/runtime/run_commands.hpp"
#include "agent/runtime/start_run.hpp"
#include "host/app.hpp"
#include "background/telegram_bot_api.hpp"
#include "background/telegram_bridge.hpp"
#include "background/telegram_questions.hpp"
#include "background/telegram_send.hpp"
#include "background/telegram_state.hpp"
#include "chats/chat_store.hpp"
#include "chats/titles.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "core/within_limit.hpp"

namespace kavra::background {

namespace asio = boost::asio;

namespace {

// Also the mark of a chat not yet titled: prepare_bot_chat and title_telegram_chat compare stored
// titles with it. After a change of this text, chats saved under the old one count as titled and
// are no longer renamed.
const std::string telegram_chat_title = "📱 Telegram";

// Waits for the poller's wake-up or `delay`, whichever comes first.
asio::awaitable<void> wake_or_wait(Telegram& telegram, std::chrono::milliseconds delay)
{
    auto waking = telegram.wake_signal().wait();
    auto race = within_limit(std::move(waking), delay);
    try {
        (void)co_await std::move(race);
    } catch (const boost::system::system_error&) {
        // The losing side's cancellation, or the runtime stopping: either way the wait is over.
    }
}

// Looks a number up by JSON pointer, such as "/from/id". A missing path and a value that is not an
// integer both give nullopt, so callers need a single check for malformed input.
std::optional<std::int64_t> integer_at(const Json& value, const char* pointer)
{
    Json::json_pointer at(pointer);
    if (!value.contains(at))
        return std::nullopt;
    const Json& found = value.at(at);
    if (!found.is_number_integer())
        return std::nullopt;
    return found.get<std::int64_t>();
}

// A missing member and one of another type both read as the empty string.
std::string string_member(const Json& object, const char* key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only ASCII digits count: "012345" passes, while "12345" and "12 345" do not.
bool is_six_digits(std::string_view word)
{
    return word.size() == 6 && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first two white-space separated words.
std::pair<std::string_view, std::string_view> first_words(std::string_view text)
{
    // Both words are views into `text` and live no longer than it does. "/bind 123456 now" gives
    // "/bind" and "123456"; "/new" leaves the second empty.
    std::string_view words[2];
    std::size_t found = 0;
    std::size_t at = 0;
    while (at < text.size() && found < 2) {
        while (at < text.size()) {
            auto c = text::decode_at(text, at);
            if (!text::is_white_space(c.value))
                break;
            at += c.length;
        }
        std::size_t start = at;
        while (at < text.size()) {
            auto c = text::decode_at(text, at);
            if (text::is_white_space(c.value))
                break;
            at += c.length;
        }
        // Trailing white space brings `at` to the end with nothing after it, which must not count
        // as a word.
        if (at > start)
            words[found++] = text.substr(start, at - start);
    }
    return {words[0], words[1]};
}

std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

asio::awaitable<void> say(Telegram& telegram, const std::string& token, std::string text)
{
    auto sending = send_message(telegram, token, text);
    (void)co_await std::move(sending);
}

// The chat a text starts a run in, saved, with the bot's settings pointing at it.
struct PreparedRun {
    std::string chat_id;
    // True while the chat still has the default title, not only when it is new, so a titling that
    // failed is tried again at the next run.
    bool untitled = false;
};

// Does blocking store work, so start_bot_run calls it through run_blocking_result. The user's text
// is saved as the chat's last message here because start_run is given only the chat's id, not the
// text.
Result<PreparedRun> prepare_bot_chat(host::App& app, Telegram& telegram, const BotConfig& config,
                                     const std::string& provider_id, const std::string& model, const std::string& text)
{
    // A folder stored with a NUL (telegram.json edited by hand) would be taken cut short.
    if (config.cwd && text::holds_nul(*config.cwd))
        return Error(ErrorCode::invalid_argument,
                     "в папке проекта из настроек бота нулевой символ — выберите папку заново");
    auto& chats = app.state<chats::LocalChats>();
    std::int64_t now = unix_now();
    std::optional<chats::LocalChat> chat;
    // The bot goes on in the chat its settings name. When none is named, or the named one can't be
    // loaded, a fresh chat with a new id takes its place.
    if (config.chat) {
        if (auto found = chats.get_chat(*config.chat))
            chat = std::move(*found);
    }
    if (!chat) {
        chat.emplace();
        chat->meta.id = random_id();
        chat->meta.title = telegram_chat_title;
        chat->meta.created_at = now;
    }
    // Provider, model, folder and mode are written anew on every run, so a change in the bot's
    // settings also reaches a chat that already exists.
    chat->meta.provider_id = provider_id;
    chat->meta.model = model;
    // The overload with an error code keeps a failing folder check from throwing. A folder that is
    // gone or unreadable clears the chat's folder instead of stopping the run.
    std::error_code error;
    if (config.cwd && std::filesystem::is_directory(*config.cwd, error))
        chat->meta.cwd = *config.cwd;
    else
        chat->meta.cwd.reset();
    chat->meta.mode = config.mode.empty() ? std::nullopt : std::optional<std::string>(config.mode);
    chat->meta.updated_at = now;
    chats::LocalMessage message;
    message.id = random_id();
    message.role = "user";
    message.content = text;
    message.status = "done";
    message.created_at = now;
    chat->messages.push_back(std::move(message));

    // Taken before the save, which moves the chat away and leaves its id and title unusable.
    PreparedRun prepared{chat->meta.id, chat->meta.title == telegram_chat_title};
    if (auto saved = chats.save_chat(std::move(*chat), std::nullopt); !saved)
        return std::move(saved).error();
    // The settings are pointed at the chat only after it was saved, so a failed save can't leave
    // them naming a chat that was never stored.
    auto changed = telegram.change_config([&](BotConfig& stored) { stored.chat = prepared.chat_id; });
    if (!changed)
        return std::move(changed).error();
    return prepared;
}

// Starts a run from a text and reports every refusal to the owner as a message. The lambdas given
// to the blocking calls hold references to this coroutine's locals, which stay alive because each
// call is awaited before going on.
asio::awaitable<void> start_bot_run(host::App& app, Telegram& telegram, const std::string& token, std::string text)
{
    BotConfig config = telegram.config();
    std::string model_text = config.model;
    // Without a model of its own the bot uses the application's; if that is missing as well, the
    // text stays empty and is refused below.
    if (model_text.empty()) {
        if (auto settings = app.try_state<Settings>()) {
            auto read = [settings] { return settings->get().model; };
            model_text = co_await run_blocking(app.runtime(), read);
        }
    }
    // Split at the first colon, so "a:b:c" gives provider "a" and model "b:c". No colon, ":b" and
    // "a:" are all refused, since one of the halves would be missing.
    auto colon = model_text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == model_text.size()) {
        co_await say(telegram, token, "⚠️ в настройках бота не выбрана модель");
        co_return;
    }
    std::string provider_id = model_text.substr(0, colon);
    std::string model = model_text.substr(colon + 1);

    auto prepare = [&app, &telegram, &config, &provider_id, &model, &text] {
        return prepare_bot_chat(app, telegram, config, provider_id, model, text);
    };
    auto prepared = co_await run_blocking_result(app.runtime(), prepare);
    if (!prepared) {
        co_await say(telegram, token, "⚠️ " + prepared.error().message);
        co_return;
    }
    if (prepared->untitled)
        spawn_bridge_task(app, title_telegram_chat(app, prepared->chat_id, provider_id, model, text));
    // handle_owner_text, /stop and /status go by this value. It is set ahead of start_run so that
    // it is in place once the run begins, and cleared again below when the start fails.
    telegram.set_current_chat(prepared->chat_id);

    agent::StartOptions options;
    if (!config.mode.empty())
        options.mode = config.mode;
    auto starting = agent::start_run(app, prepared->chat_id, random_id(), provider_id, model, std::move(options));
    auto started = co_await std::move(starting);
    if (!started) {
        telegram.set_current_chat(std::nullopt);
        co_await say(telegram, token, "⚠️ " + started.error().message);
    }
}

// Only the linked owner's presses count; others return without an acknowledgement. The press is
// acted on first, because its outcome is the text of the acknowledgement, and the buttons are
// removed last.
asio::awaitable<void> handle_callback_query(host::App& app, Telegram& telegram, const std::string& token,
                                            const BotConfig& config, const Json& query)
{
    std::optional<std::int64_t> presser = integer_at(query, "/from/id");
    if (!config.owner_id || !presser || *presser != *config.owner_id)
        co_return;
    auto answering = handle_callback(app, telegram, string_member(query, "data"));
    std::string answer = co_await std::move(answering);
    Json body = {{"callback_query_id", query.contains("id") ? query["id"] : Json()}, {"text", answer}};
    auto answered = bot_api(telegram, token, "answerCallbackQuery", body);
    // The button press was handled; a lost acknowledgement only leaves its spinner a while.
    (void)co_await std::move(answered);
    // A press may come without its message; then there is nothing to take the buttons from.
    auto chat = integer_at(query, "/message/chat/id");
    auto message = integer_at(query, "/message/message_id");
    if (chat && message) {
        auto removing = remove_buttons(telegram, token, *chat, *message);
        co_await std::move(removing);
    }
}

// The code is tried before the owner is looked at, so a matching one binds its sender even when
// the bot already has an owner. `config` is the snapshot taken before the attempt, so the check
// after a failed code sees the owner as of the update's arrival.
asio::awaitable<void> link_with_code(host::App& app, Telegram& telegram, const std::string& token,
                                     const BotConfig& config, const std::string& code, std::int64_t sender,
                                     std::int64_t chat, std::optional<std::string> name)
{
    if (telegram.try_link_code(code) == LinkAttempt::matched) {
        auto bind = [&telegram, sender, chat, &name] { return telegram.bind_owner(sender, chat, name); };
        (void)co_await run_blocking(app.runtime(), bind);
        co_await say(telegram, token,
                     "Готово: бот привязан к «Кавру». Пишите задание — агент выполнит его на компьютере.\n\n"
                     "/new — новый разговор, /stop — остановить ответ, /status — что сейчас.");
        // Tells the main window that the link has changed.
        app.emit_to("main", "telegram:changed", Json(nullptr));
        co_return;
    }
    // A stranger learns nothing once the bot has an owner.
    if (config.owner_id)
        co_return;
    // Addressed directly to the chat the code came from, as `say` takes no chat id and this sender
    // is not linked.
    Json body = {
        {"chat_id", chat},
        {"text", "Код не подошёл или устарел. Возьмите новый в приложении «Кавра»: Настройки → Telegram."},
    };
    auto sending = bot_api(telegram, token, "sendMessage", body);
    (void)co_await std::move(sending);
}

asio::awaitable<void> handle_owner_text(host::App& app, Telegram& telegram, const std::string& token,
                                        std::string text)
{
    if (text.empty())
        co_return;
    // The order matters: a run waiting on a question is also the current one, so steering first
    // would hand it the answer as a new instruction and leave the question open.
    if (answer_pending_question(app, telegram, text))
        co_return;
    if (auto current = telegram.current_chat()) {
        auto steered = agent::steer_run(app.state<agent::Agent>(), *current, text);
        // Chosen before the co_await: GCC mis-evaluates a conditional inside one.
        std::string answer = "Передал агенту — учтёт на следующем шаге.";
        if (!steered)
            answer = steered.error().message;
        co_await say(telegram, token, std::move(answer));
        co_return;
    }
    co_await start_bot_run(app, telegram, token, std::move(text));
}

// Link codes are handled before the owner check, since the sender is not the owner yet. Everything
// past that check needs the linked owner in a private chat; other messages are dropped without a
// reply.
asio::awaitable<void> handle_message(host::App& app, Telegram& telegram, const std::string& token,
                                     const BotConfig& config, const Json& message)
{
    // A message without a known sender is nobody's: it can neither link nor command.
    std::optional<std::int64_t> sender = integer_at(message, "/from/id");
    std::optional<std::int64_t> chat = integer_at(message, "/chat/id");
    if (!sender || !chat)
        co_return;
    bool is_private = message.contains(Json::json_pointer("/chat/type"))
        && message.at(Json::json_pointer("/chat/type")) == Json("private");
    // Stays empty for a message without text, such as a photo. That parses as plain text, and
    // handle_owner_text then ignores it.
    std::string text;
    if (auto found = message.find("text"); found != message.end() && found->is_string())
        text = std::string(text::trim(found->get_ref<const std::string&>()));
    std::optional<std::string> name;
    if (auto from = message.find("from"); from != message.end() && from->is_object()) {
        // The first name is used only when there is no username member at all; a value that is not
        // a string leaves the name unset.
        const char* key = from->contains("username") ? "username" : "first_name";
        if (auto value = from->find(key); value != from->end() && value->is_string())
            name = value->get<std::string>();
    }

    BotCommand command = parse_bot_command(text);
    if (command.kind == BotCommand::Kind::code && is_private) {
        co_await link_with_code(app, telegram, token, config, command.code, *sender, *chat, std::move(name));
        co_return;
    }
    if (!config.owner_id || *sender != *config.owner_id || !is_private)
        co_return;

    switch (command.kind) {
    case BotCommand::Kind::new_chat: {
        auto forget = [&telegram] { return telegram.forget_chat(); };
        (void)co_await run_blocking(app.runtime(), forget);
        co_await say(telegram, token, "Новый разговор — следующее сообщение начнёт его.");
        break;
    }
    case BotCommand::Kind::stop:
        if (auto current = telegram.current_chat())
            agent::stop_run(app.state<agent::Agent>(), *current);
        else
            co_await say(telegram, token, "Сейчас ничего не выполняется.");
        break;
    case BotCommand::Kind::status: {
        std::size_t waiting = telegram.pending_questions();
        // With a run going, no folder or mode set and two questions open, this reads "Агент
        // работает · папка домашняя · режим «спрашивать» · ждут решения: 2". The last piece is
        // left out at zero.
        std::string status = std::string(telegram.current_chat() ? "Агент работает" : "Агент свободен") + " · папка "
            + config.cwd.value_or("домашняя") + " · режим " + mode_label(config.mode)
            + (waiting > 0 ? " · ждут решения: " + std::to_string(waiting) : std::string());
        co_await say(telegram, token, std::move(status));
        break;
    }
    case BotCommand::Kind::help:
        co_await say(telegram, token,
                     "Напишите задание — агент выполнит его в папке из настроек бота.\n"
                     "/new — новый разговор, /stop — остановить, /status — что сейчас.");
        break;
    case BotCommand::Kind::code:
    case BotCommand::Kind::text:
        co_await handle_owner_text(app, telegram, token, std::move(text));
        break;
    }
}

}  // namespace

// Only the first two words are looked at, and letter case matters. "/start 012345" is a code, kept
// as text so its leading zero survives; "/start" with anything else is help, while "/bind" without
// six digits is plain text, as is an unknown command.
BotCommand parse_bot_command(std::string_view text)
{
    auto [first, second] = first_words(text);
    // Cuts the bot's name from a command: "/new@some_bot" becomes "/new". Without "@", find gives
    // npos and the whole word stays.
    std::string_view word = first.substr(0, first.find('@'));
    if (word == "/new")
        return {BotCommand::Kind::new_chat, {}};
    if (word == "/stop")
        return {BotCommand::Kind::stop, {}};
    if (word == "/status")
        return {BotCommand::Kind::status, {}};
    if (word == "/help")
        return {BotCommand::Kind::help, {}};
    if ((word == "/start" || word == "/bind") && is_six_digits(second))
        return {BotCommand::Kind::code, std::string(second)};
    if (word == "/start")
        return {BotCommand::Kind::help, {}};
    return {BotCommand::Kind::text, {}};
}

std::string mode_label(std::string_view mode)
{
    if (mode == "acceptEdits")
        return "«правки сами»";
    if (mode == "guarded")
        return "«сам, спросит при риске»";
    if (mode == "bypass")
        return "«без вопросов»";
    // An empty or unknown mode gets the label of the asking mode.
    return "«спрашивать»";
}

// Token and update are taken by value, so the coroutine owns them across its suspensions. One
// snapshot of the settings serves the whole update, and an update with a callback_query member is
// never treated as a message.
asio::awaitable<void> handle_update(host::App& app, std::string token, Json update)
{
    Telegram* telegram_state = app.try_state<Telegram>().get();
    if (!telegram_state || !update.is_object())
        co_return;
    Telegram& telegram = *telegram_state;
    BotConfig config = telegram.config();
    if (auto query = update.find("callback_query"); query != update.end()) {
        if (query->is_object())
            co_await handle_callback_query(app, telegram, token, config, *query);
        co_return;
    }
    if (auto message = update.find("message"); message != update.end() && message->is_object())
        co_await handle_message(app, telegram, token, config, *message);
}

asio::awaitable<void> poll_updates(host::App& app)
{
    Telegram* telegram_state = app.try_state<Telegram>().get();
    if (!telegram_state)
        co_return;
    Telegram& telegram = *telegram_state;
    const Timing& timing = app.timing();
    // Starts at zero with each call; nothing here stores it between starts.
    std::int64_t offset = 0;
    for (;;) {
        // The exit cancels the poller; a cancelled wait below is swallowed, so look here.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return;
        // Token and settings are read anew each round, so a change takes effect at the next one.
        auto token = co_await read_bot_token(app);
        BotConfig config = telegram.config();
        // A disabled bot is still polled while a link code is outstanding, otherwise the message
        // carrying that code would never be fetched.
        if (!token || (!config.enabled && !telegram.has_link_code())) {
            co_await wake_or_wait(telegram, timing.telegram_idle_wait);
            continue;
        }
        Json body = {
            {"offset", offset},
            {"timeout", timing.telegram_long_poll.count()},
            {"allowed_updates", Json::array({"message", "callback_query"})},
        };
        auto polling = bot_api(telegram, *token, "getUpdates", body);
        Result<Json> updates = co_await std::move(polling);
        if (!updates) {
            // Kept in the shared state until a later poll brings an array of updates, which clears
            // it below.
            telegram.set_last_error(updates.error().message);
            co_await wake_or_wait(telegram, timing.telegram_error_pause);
            continue;
        }
        if (!updates->is_array())
            continue;
        telegram.set_last_error(std::nullopt);
        for (auto& update : *updates) {
            // Confirmed before the handling: an update that fails is not fetched again forever.
            std::int64_t id = 0;
            if (update.is_object()) {
                if (auto found = update.find("update_id"); found != update.end() && found->is_number_integer())
                    id = found->get<std::int64_t>();
            }
            // Updates 41 and 42 leave the offset at 43, so the next getUpdates asks for what
            // follows them. The maximum keeps it from moving back when an update has no usable id,
            // which counts as 0.
            offset = std::max(offset, id + 1);
            // Awaited before the next update is taken, so messages and button presses are handled
            // one after another in the order received.
            auto handling = handle_update(app, *token, std::move(update));
            co_await std::move(handling);
        }
    }
}

// Runs apart from start_bot_run, which may be finished long before the title comes, so every
// string is taken by value. When no title can be made the chat simply keeps the default one.
asio::awaitable<void> title_telegram_chat(host::App& app, std::string chat_id, std::string provider_id,
                                          std::string model, std::string text)
{
    auto generating = chats::generate_title(app, std::move(provider_id), std::move(model), std::move(text), {});
    auto title = co_await std::move(generating);
    if (!title)
        co_return;
    auto chats = app.try_state<chats::LocalChats>();
    if (!chats)
        co_return;
    auto rename = [chats, &chat_id, &title] {
        // Held from the read to the write, so no other holder can change the chat in between and
        // have its change overwritten by this copy.
        auto held = chats->hold();
        auto read = chats->read_chat(held, chat_id);
        // Generating took time: the chat may since have been deleted, renamed or titled by an
        // earlier task. Only the default title is replaced.
        if (!read || !*read || (*read)->meta.title != telegram_chat_title)
            return;
        chats::LocalChat chat = std::move(**read);
        chat.meta.title = "📱 " + *title;
        (void)chats->write_chat_indexed(held, chat);
    };
    co_await run_blocking(app.runtime(), rename);
}

}  // namespace kavra::background
