#include "background/telegram_events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "agent/runtime/tool_catalogue.hpp"
#include "host/app.hpp"
#include "background/telegram_bot_api.hpp"
#include "background/telegram_bridge.hpp"
#include "background/telegram_poller.hpp"
#include "background/telegram_questions.hpp"
#include "background/telegram_send.hpp"
#include "background/telegram_state.hpp"
#include "chats/chat_store.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace kavra::background {

namespace asio = boost::asio;

namespace {

std::string event_text(const Json& event, const char* key)
{
    auto found = event.find(key);
    return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The answer of a finished run as the owner reads it: its trimmed text blocks joined by a blank
// line, or its content when it has no blocks.
std::string final_answer_text(const chats::LocalMessage& message)
{
    if (message.blocks.empty())
        return std::string(text::trim(message.content));
    std::string joined;
    for (const auto& block : message.blocks) {
        if (!block.is_object() || block.value("type", Json()) != Json("text"))
            continue;
        auto text = block.find("text");
        if (text == block.end() || !text->is_string())
            continue;
        std::string_view trimmed = text::trim(text->get_ref<const std::string&>());
        if (trimmed.empty())
            continue;
        if (!joined.empty())
            joined += "\n\n";
        joined += trimmed;
    }
    return joined;
}

asio::awaitable<std::string> end_report(host::App& app, const Json& event)
{
    std::string status = event_text(event, "status");
    if (status == "error") {
        std::string error = event_text(event, "error");
        co_return "⚠️ Ответ не получен: " + (error.empty() ? std::string("ошибка") : error);
    }
    if (status == "stopped")
        co_return "⏹ Остановлено.";
    auto chats = app.try_state<chats::LocalChats>();
    std::string chat_id = event_text(event, "chatId");
    std::string msg_id = event_text(event, "msgId");
    std::string answer;
    if (chats) {
        auto read = [chats, chat_id, msg_id]() -> std::string {
            auto chat = chats->get_chat(chat_id);
            if (!chat)
                return {};
            for (const auto& message : chat->messages) {
                if (message.id == msg_id)
                    return final_answer_text(message);
            }
            return {};
        };
        answer = co_await run_blocking(app.runtime(), read);
    }
    co_return answer.empty() ? std::string("Готово.") : answer;
}

// Handles the queued events in order until the queue is empty.
// Holds the state by reference, never by owner: a suspended task kept by a request in flight
// must not keep the state (and with it that request's client) alive past the program's end.
asio::awaitable<void> forward_agent_events(host::App& app, Telegram& telegram)
{
    while (auto event = telegram.next_event()) {
        try {
            auto forwarding = forward_agent_event(app, std::move(*event));
            co_await std::move(forwarding);
        } catch (const std::exception&) {
            // One event's failure must not stall the ones behind it.
        }
    }
}

asio::awaitable<void> typing_pause(std::chrono::milliseconds delay)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// One long-lived task that the exit can end: it runs on its own strand, where its
// cancellation signal is emitted too.
struct StoppableTask {
    explicit StoppableTask(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::promise<void> ended;
    std::future<void> ended_future = ended.get_future();
};

struct BridgeTasks {
    explicit BridgeTasks(const asio::any_io_executor& executor) : typing(executor), poller(executor) {}
    StoppableTask typing;
    StoppableTask poller;
};

void spawn_stoppable(StoppableTask& task, asio::awaitable<void> body, std::shared_ptr<BridgeTasks> keep)
{
    asio::co_spawn(task.strand, std::move(body),
                   asio::bind_cancellation_slot(task.signal.slot(), [&task, keep](std::exception_ptr) {
                       task.ended.set_value();
                   }));
}

bool is_cancelled(const asio::cancellation_state& state)
{
    return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

void on_agent_event_telegram(host::App& app, std::string_view type, const std::string& payload)
{
    // Text deltas, reasoning and usage come by the thousand in a run: they are dropped before
    // their text is ever read.
    if (type != "start" && type != "block" && type != "ask" && type != "answered" && type != "end")
        return;
    auto event = parse_json(payload);
    if (!event || !event->is_object())
        return;
    auto telegram = app.try_state<Telegram>();
    if (!telegram)
        return;
    // One drainer at a time, so a run's step lines are queued before its end flushes them and
    // its start is seen before its end clears the current chat.
    if (telegram->queue_event(std::move(*event)))
        spawn_bridge_task(app, forward_agent_events(app, *telegram));
}

asio::awaitable<void> forward_agent_event(host::App& app, Json event)
{
    Telegram* telegram_state = app.try_state<Telegram>().get();
    if (!telegram_state)
        co_return;
    Telegram& telegram = *telegram_state;
    BotConfig config = telegram.config();
    const std::string chat_id = event_text(event, "chatId");
    // The bot's chat, or the chat of the bot's run still live after /new pointed the bot at a
    // new conversation: otherwise that run's end would never be seen and every later text
    // would go to it as a steering note.
    bool bots = config.chat == chat_id || telegram.current_chat() == chat_id;
    if (chat_id.empty() || !bots || !config.owner_chat)
        co_return;
    auto token = co_await read_bot_token(app);
    if (!token)
        co_return;
    const std::string type = event_text(event, "type");

    if (type == "start") {
        telegram.set_current_chat(chat_id);
    } else if (type == "block") {
        auto block = event.find("block");
        if (config.detail == "steps" && block != event.end() && block->is_object()
            && block->value("type", Json()) == Json("tool_use"))
            telegram.queue_step_line("• " + agent::describe_tool_call(*block));
    } else if (type == "answered") {
        std::string ask_id = event_text(event, "id");
        for (const auto& question : telegram.take_questions_of(chat_id, ask_id)) {
            if (!question.message)
                continue;
            auto removing = remove_buttons(telegram, *token, *config.owner_chat, *question.message);
            co_await std::move(removing);
        }
    } else if (type == "ask") {
        auto asking = send_ask(telegram, *token, std::move(event));
        co_await std::move(asking);
    } else if (type == "end") {
        telegram.set_current_chat(std::nullopt);
        // Their buttons stay on screen: a later press answers that the ask is over.
        (void)telegram.take_questions_of(chat_id);
        auto flushing = flush_steps(telegram, *token);
        co_await std::move(flushing);
        auto reporting = end_report(app, event);
        std::string report = co_await std::move(reporting);
        auto sending = send_message(telegram, *token, report);
        co_await std::move(sending);
    }
}

asio::awaitable<void> typing_loop(host::App& app)
{
    for (;;) {
        if (is_cancelled(co_await asio::this_coro::cancellation_state))
            co_return;
        if (Telegram* telegram = app.try_state<Telegram>().get()) {
            auto token = co_await read_bot_token(app);
            BotConfig config = telegram->config();
            if (token && config.owner_chat && config.enabled) {
                auto flushing = flush_steps(*telegram, *token);
                co_await std::move(flushing);
                if (telegram->current_chat()) {
                    Json body = {{"chat_id", *config.owner_chat}, {"action", "typing"}};
                    auto typing = bot_api(*telegram, *token, "sendChatAction", body);
                    (void)co_await std::move(typing);  // only the "typing…" hint
                }
            }
        }
        co_await typing_pause(app.timing().telegram_typing_tick);
    }
}

void start_telegram(host::App& app)
{
    if (auto agent = app.try_state<agent::Agent>()) {
        agent->listen([&app](std::string_view type, const std::string& payload) {
            on_agent_event_telegram(app, type, payload);
        });
    }
    auto telegram = app.try_state<Telegram>();
    if (!telegram)
        return;
    auto tasks = std::make_shared<BridgeTasks>(app.runtime().executor());
    telegram->keep_tasks(tasks);
    spawn_stoppable(tasks->typing, typing_loop(app), tasks);
    spawn_stoppable(tasks->poller, poll_updates(app), tasks);
}

void stop_telegram(host::App& app)
{
    auto telegram = app.try_state<Telegram>();
    if (!telegram || !telegram->tasks())
        return;
    auto tasks = std::static_pointer_cast<BridgeTasks>(telegram->tasks());
    for (StoppableTask* task : {&tasks->typing, &tasks->poller})
        asio::post(task->strand, [task, tasks] { task->signal.emit(asio::cancellation_type::terminal); });
    auto until = std::chrono::steady_clock::now() + app.timing().telegram_shutdown_wait;
    for (StoppableTask* task : {&tasks->typing, &tasks->poller})
        (void)task->ended_future.wait_until(until);
    (void)telegram->wait_tasks_done(until);
    // A cancelled request leaves its transfer's removal queued on the runtime; a few round trips
    // through the runtime's queue let that run before the runtime stops, so no transfer is left
    // behind.
    auto executor = app.runtime().executor();
    for (int round = 0; round < 4; ++round) {
        auto drained = std::make_shared<std::promise<void>>();
        asio::post(executor, [executor, drained] { asio::post(executor, [drained] { drained->set_value(); }); });
        (void)drained->get_future().wait_until(until);
    }
}

}  // namespace kavra::background
