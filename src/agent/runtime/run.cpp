/*
 * Connects one agent run with the rest of the application, carrying mode changes, questions,
 * steering texts and stop requests between the run's coroutine and other callers. `ModeWatch` and
 * `ReplySlot` wrap channels a coroutine waits on, `Run` keeps its shared parts behind separate
 * mutexes, and `AppHost` turns what the run needs into events, notifications and saves. A question
 * goes from `AppHost::ask` to `Run::open_question`, and its reply comes back through
 * `Run::deliver` to the waiting slot. A cancelled wait leaves as an exception, not as an empty
 * answer.
 */
#include "agent/runtime/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>

#include <system_error>

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdio>

#include "agent/agent.hpp"
#include "agent/runtime/agent_services.hpp"
#include "agent/runtime/finish_run.hpp"
#include "host/app.hpp"
#include "chats/chat_store.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace kavra::agent {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Cancellation must end the waiting coroutine, never turn into an ordinary answer.
asio::awaitable<void> rethrow_if_cancelled()
{
    // `as_tuple` turns a cancelled wait into an error code, much like that of a closed channel.
    // The waits below therefore ask the coroutine's cancellation state and throw.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

// --- ModeWatch ---

struct ModeWatch::Impl {
    using Channel = asio::experimental::concurrent_channel<void(error_code)>;
    mutable std::mutex mutex;
    PermissionMode mode;
    // Goes up once per real change, so a holder of an older number learns that something happened
    // even if the mode has since changed back.
    std::uint64_t version = 0;
    // Null until somebody first waits; before that `publish` has nobody to wake.
    std::shared_ptr<Channel> wake;
};

ModeWatch::ModeWatch(PermissionMode initial)
    : impl_(std::make_unique<Impl>())
{
    impl_->mode = initial;
}

ModeWatch::~ModeWatch() = default;

PermissionMode ModeWatch::current() const
{
    std::lock_guard held(impl_->mutex);
    return impl_->mode;
}

std::uint64_t ModeWatch::version() const
{
    std::lock_guard held(impl_->mutex);
    return impl_->version;
}

bool ModeWatch::publish(PermissionMode mode)
{
    std::shared_ptr<Impl::Channel> wake;
    {
        std::lock_guard held(impl_->mutex);
        if (impl_->mode == mode)
            return false;
        impl_->mode = mode;
        ++impl_->version;
        wake = impl_->wake;
    }
    // Sent after the lock is released. The channel holds one token; if it is full, the failed send
    // can be ignored, as the token already there wakes the waiter and the version tells it the
    // rest.
    if (wake)
        wake->try_send(error_code{});
    return true;
}

asio::awaitable<PermissionMode> ModeWatch::changed(std::uint64_t seen)
{
    auto executor = co_await asio::this_coro::executor;
    // A token may be left from a change the caller has already seen, so after each wake the
    // version is checked again.
    for (;;) {
        std::shared_ptr<Impl::Channel> wake;
        {
            std::lock_guard held(impl_->mutex);
            // With `seen` 3 and version 4 this returns without waiting. After several changes the
            // caller gets only the latest mode.
            if (impl_->version > seen)
                co_return impl_->mode;
            // Made under the same lock as the version check: a `publish` either came earlier and
            // was noticed above, or comes later and finds this channel to signal.
            if (!impl_->wake)
                impl_->wake = std::make_shared<Impl::Channel>(executor, 1);
            wake = impl_->wake;
        }
        auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
        co_await rethrow_if_cancelled();
        (void)ec;
    }
}

// --- ReplySlot ---

struct ReplySlot::Impl {
    asio::experimental::concurrent_channel<void(error_code, Reply)> channel;
    // Room for one reply means that an answer arriving before the receive has started is kept for
    // it.
    explicit Impl(const asio::any_io_executor& executor) : channel(executor, 1) {}
};

ReplySlot::ReplySlot(const asio::any_io_executor& executor)
    : impl_(std::make_unique<Impl>(executor))
{
}

ReplySlot::~ReplySlot() = default;

bool ReplySlot::send(Reply reply)
{
    if (!waiting_.load())
        return false;
    return impl_->channel.try_send(error_code{}, std::move(reply));
}

void ReplySlot::close()
{
    impl_->channel.close();
}

asio::awaitable<Reply> ReplySlot::wait()
{
    // The destructor clears the flag however the wait ends, by reply, closing or cancellation. A
    // later `send` then returns false instead of storing a reply nobody reads.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false); }
    } done{waiting_};
    auto [ec, reply] = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    co_await rethrow_if_cancelled();
    // A closed channel, as when a newer question takes over the id, gives a default reply.
    if (ec)
        co_return Reply{};
    co_return std::move(reply);
}

// --- Run ---

Run::Run(std::string chat_id, std::string msg_id, std::string model, std::uint64_t number,
         std::shared_ptr<ModeWatch> mode, bool service_account)
    : chat_id(std::move(chat_id))
    , msg_id(std::move(msg_id))
    , model(std::move(model))
    , number(number)
    , mode(std::move(mode))
    , state_(std::make_shared<RunState>(service_account))
{
}

Run::~Run() = default;

void Run::push_steer(std::string text)
{
    std::lock_guard held(steers_mutex_);
    steers_.push_back(std::move(text));
}

std::vector<std::string> Run::take_steers()
{
    std::lock_guard held(steers_mutex_);
    // Swapping the list out under the lock hands each text to one caller; a text pushed later
    // waits for the next call.
    return std::exchange(steers_, {});
}

bool Run::has_steers()
{
    std::lock_guard held(steers_mutex_);
    return !steers_.empty();
}

std::shared_ptr<ReplySlot> Run::open_question(const std::string& id, const asio::any_io_executor& executor)
{
    auto slot = std::make_shared<ReplySlot>(executor);
    std::shared_ptr<ReplySlot> older;
    {
        std::lock_guard held(pending_mutex_);
        // `[]` creates an empty entry for a new id, so `older` is null unless the id was already
        // open.
        auto& entry = pending_[id];
        older = std::exchange(entry, slot);
    }
    // The earlier waiter ends with a default reply, and answers to this id now reach the new slot.
    if (older)
        older->close();
    return slot;
}

DeliverFailure Run::deliver(const std::string& id, Reply reply)
{
    // Removal and sending under one lock: a question is answered at most once.
    std::lock_guard held(pending_mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end())
        return DeliverFailure::not_waiting;
    auto slot = std::move(it->second);
    pending_.erase(it);
    // An entry can outlast its wait when that was cancelled; `send` then refuses and the caller
    // learns the run is gone. An unknown or already answered id gives `not_waiting` above.
    if (!slot->send(std::move(reply)))
        return DeliverFailure::run_gone;
    return DeliverFailure::none;
}

void Run::set_task(std::shared_ptr<AbortHandle> task)
{
    std::lock_guard held(task_mutex_);
    task_ = std::move(task);
}

std::shared_ptr<AbortHandle> Run::take_task()
{
    std::lock_guard held(task_mutex_);
    return std::exchange(task_, nullptr);
}

// --- AppHost ---

AppHost::AppHost(host::App& app, std::shared_ptr<AgentServices> services, std::shared_ptr<Run> run)
    : app_(app)
    , services_(std::move(services))
    , run_(std::move(run))
{
}

void AppHost::emit(const AgentEvent& event)
{
    // Without an agent in the application state the event is dropped.
    auto agent = app_.try_state<Agent>();
    if (!agent)
        return;
    agent->emit(app_, event_type(event), agent_event_text(event));
}

asio::awaitable<void> AppHost::save_message(std::string status, RunSnapshot state, std::optional<std::string> error)
{
    auto store = app_.try_state<chats::LocalChats>();
    if (!store)
        co_return;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::int64_t created_at = now.count();
    auto write = [&] {
        // A step of a run still going goes to the journal; the last write folds it in.
        auto save = status == status_streaming ? journal_run_message : write_run_message;
        auto written = save(*store, run_->chat_id, run_->msg_id, run_->model, status, state, error, created_at);
        if (!written)
            std::fprintf(stderr, "агент: не удалось сохранить ответ: %s\n", written.error().message.c_str());
        return true;
    };
    try {
        co_await run_blocking(app_.runtime(), write);
    } catch (const boost::system::system_error& ex) {
        // Cancellation goes on to the caller. Other system errors stop here, so a failed save does
        // not end the run.
        if (ex.code() == asio::error::operation_aborted)
            throw;
    }
}

asio::awaitable<bool> RunHost::save_step(RunStep step)
{
    // The default for hosts with no step saving of their own: the step goes through `save_message`
    // as a snapshot with the streaming status, and the result is false.
    RunSnapshot state;
    state.blocks = std::move(step.blocks);
    state.input = step.input;
    state.output = step.output;
    state.context = step.context;
    auto saving = save_message(std::string(status_streaming), std::move(state), std::nullopt);
    co_await std::move(saving);
    co_return false;
}

asio::awaitable<bool> AppHost::save_step(RunStep step)
{
    auto store = app_.try_state<chats::LocalChats>();
    if (!store)
        co_return false;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::int64_t created_at = now.count();
    auto write = [&] {
        auto written = journal_run_step(*store, run_->chat_id, run_->msg_id, run_->model, step, created_at);
        if (!written)
            std::fprintf(stderr, "агент: не удалось сохранить ответ: %s\n", written.error().message.c_str());
        // True only if the journal took the step; a missing store, a failed write or a system
        // error other than cancellation all give false.
        return static_cast<bool>(written);
    };
    try {
        bool kept = co_await run_blocking(app_.runtime(), write);
        co_return kept;
    } catch (const boost::system::system_error& ex) {
        if (ex.code() == asio::error::operation_aborted)
            throw;
    }
    co_return false;
}

asio::awaitable<Reply> AppHost::ask(Json request, std::string id)
{
    auto executor = co_await asio::this_coro::executor;
    // The slot is opened before the request shows up in the state or in an event, so that even an
    // immediate answer finds it in `deliver`.
    auto slot = run_->open_question(id, executor);
    run_->state().with([&](RunSnapshot& s) { s.asks.push_back(request); });
    // Worked out now because the next statement moves `request` away.
    bool question = request.is_object() && request.value("tool", Json()) == "AskUserQuestion";
    emit(ev::Ask{run_->chat_id, run_->msg_id, std::move(request)});
    if (services_ && services_->attention && !services_->attention->window_focused()) {
        if (question)
            services_->attention->notify("Кавра задаёт вопрос", "Откройте чат, чтобы ответить");
        else
            services_->attention->notify("Кавра ждёт разрешения",
                                         "Откройте чат, чтобы разрешить или отклонить действие");
    }
    Reply reply = co_await slot->wait();
    // The question leaves the snapshot before the event goes out, so whoever reads the state on
    // that event no longer finds it open.
    run_->state().with([&](RunSnapshot& s) {
        std::erase_if(s.asks, [&](const Json& a) { return a.is_object() && a.value("id", Json()) == id; });
    });
    emit(ev::Answered{run_->chat_id, run_->msg_id, id});
    co_return reply;
}

void AppHost::resolve_ask(const std::string& id, Reply reply)
{
    (void)run_->deliver(id, std::move(reply));
}

void AppHost::remember_rule(std::string rule)
{
    auto store = app_.try_state<chats::LocalChats>();
    if (!store)
        return;
    // The task holds its own copies of the chat id and rule, so it does not need this host when it
    // runs. Nothing waits for it.
    asio::post(app_.runtime().blocking_executor(),
               [store, chat = run_->chat_id, rule = std::move(rule)] { add_chat_rule(*store, chat, rule); });
}

void AppHost::save_todos(Json todos)
{
    // Emitted before the store is looked up, so listeners get the list even where it cannot be
    // saved.
    emit(ev::Todos{run_->chat_id, todos});
    auto store = app_.try_state<chats::LocalChats>();
    if (!store)
        return;
    asio::post(app_.runtime().blocking_executor(),
               [store, chat = run_->chat_id, todos = std::move(todos)] { write_chat_todos(*store, chat, todos); });
}

void AppHost::sign_out()
{
    if (services_ && services_->session)
        services_->session->sign_out();
}

std::vector<std::string> AppHost::take_steers()
{
    return run_->take_steers();
}

bool AppHost::has_steers()
{
    return run_->has_steers();
}

bool inject_steers(RunHost& host, RunState& state, const std::string& chat_id, const std::string& msg_id,
                   const std::optional<std::string>& cut_reasoning, bool visible_text)
{
    // Taking the texts empties the queue, so each becomes a note once.
    auto texts = host.take_steers();
    bool first = true;
    for (auto& text : texts) {
        Json note = {{"type", "note"}, {"text", text}};
        if (cut_reasoning) {
            std::string_view reasoning = text::trim(*cut_reasoning);
            // Set on each note when reasoning was cut: true only if there was some reasoning and
            // no visible text yet. The reasoning itself and `wrote` go on the first note alone.
            note["in_reasoning"] = !visible_text && !reasoning.empty();
            if (first) {
                constexpr std::size_t keep_chars = 6000;
                auto count = text::char_count(reasoning);
                // Of 7,000 characters the first 1,000 are dropped and the last 6,000 kept behind
                // "…". The cut goes by character offset, so no multi-byte character is split.
                if (count > keep_chars)
                    note["reasoning"] =
                        "…" + std::string(reasoning.substr(text::byte_offset_of_char(reasoning, count - keep_chars)));
                else
                    note["reasoning"] = std::string(reasoning);
                note["wrote"] = visible_text;
            }
        }
        first = false;
        // The state gets a copy first; the event then takes the note itself.
        state.with([&](RunSnapshot& s) { s.blocks.push_back(note); });
        host.emit(ev::Block{chat_id, msg_id, std::move(note)});
    }
    return !texts.empty();
}

void stop_run(Agent& agent, std::string_view chat_id)
{
    auto run = agent.run_of(chat_id);
    if (!run)
        return;
    // Taking the handle out makes a second stop return early, so a task is aborted once.
    auto task = run->take_task();
    if (!task)
        return;
    // Marked before the abort, so that code woken by it already finds the mark.
    run->mark_aborted();
    task->abort();
}

}  // namespace kavra::agent
