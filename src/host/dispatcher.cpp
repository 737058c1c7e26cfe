#include "host/dispatcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/app.hpp"
#include "core/runtime.hpp"

namespace kavra::host {

namespace {

const char* kind_word(CommandKind kind)
{
    switch (kind) {
    case CommandKind::sync:
        return "synchronous";
    case CommandKind::async:
        return "asynchronous";
    case CommandKind::reply:
        return "reply-style";
    }
    return "?";
}

void collect_texts(const Json& value, std::vector<std::string_view>& out)
{
    if (value.is_string())
        out.push_back(value.get_ref<const std::string&>());
    else if (value.is_array())
        for (const Json& item : value)
            if (item.is_string())
                out.push_back(item.get_ref<const std::string&>());
}

// An error text that repeats a long argument (a path, a name) quotes only its start: a 5 MB
// path must not come back inside a 5 MB error. Every body's text passes here, so no command
// has to remember it.
std::string error_text(const Error& error, const Json& args)
{
    std::string message = error.message;
    if (!args.is_object())
        return message;
    std::vector<std::string_view> texts;
    for (const auto& [key, value] : args.items())
        collect_texts(value, texts);
    // The longest first, so a shorter argument inside a longer one cannot split it.
    std::sort(texts.begin(), texts.end(), [](auto a, auto b) { return a.size() > b.size(); });
    for (std::string_view text : texts) {
        std::string shown = quoted_input(text);
        if (shown.size() >= text.size())
            continue;
        for (auto at = message.find(text); at != std::string::npos; at = message.find(text, at + shown.size()))
            message.replace(at, text.size(), shown);
    }
    return message;
}

void answer(Responder& responder, const Result<Json>& result, const Json& args)
{
    if (!result)
        responder.reject(error_text(result.error(), args));
    else if (auto text = ordered_result_text(*result))
        responder.resolve_text(std::move(*text));
    else
        responder.resolve(*result);
}

// The `reply` channel's message: {"ok":true,"value":…} or {"ok":false,"error":…}.
std::string reply_message(const Result<Json>& result, const Json& args)
{
    if (!result)
        return dump_compact(OrderedJson{{"ok", false}, {"error", error_text(result.error(), args)}});
    if (auto text = ordered_result_text(*result))
        return R"({"ok":true,"value":)" + *text + "}";
    return dump_compact(OrderedJson{{"ok", true}, {"value", OrderedJson(*result)}});
}

bool holds_nul(const Json& value)
{
    if (value.is_string())
        return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (value.is_array()) {
        for (const Json& item : value)
            if (item.is_string() && holds_nul(item))
                return true;
    }
    return false;
}

// A NUL ends a path for the system: the command would act on the part before it (reading
// "a.txt" for "a.txt\0.png"). Such a path is refused before any body sees it.
std::optional<std::string> nul_in_path(const Invocation& invocation)
{
    if (!invocation.args.is_object())
        return std::nullopt;
    for (std::string_view key : path_arguments(invocation.command)) {
        auto it = invocation.args.find(key);
        if (it != invocation.args.end() && holds_nul(*it))
            return "аргумент " + std::string(key) + ": в пути не может быть нулевого символа";
    }
    return std::nullopt;
}

std::string internal_error_text(const char* what)
{
    return std::string("внутренняя ошибка: ") + what;
}

// The answer of a task that the exit cancelled.
Error cancelled_at_exit()
{
    return Error(ErrorCode::cancelled, "cancelled");
}

}  // namespace

// The asynchronous and reply-style tasks that have not ended yet. Each runs on a strand of its
// own with a cancellation signal bound to it: a signal may only be emitted where its task
// runs, so the exit posts each emit to that task's strand.
class Dispatcher::RunningTasks {
public:
    struct Task {
        asio::any_io_executor strand;
        std::shared_ptr<asio::cancellation_signal> signal;
    };

    // Notes a task about to start; none once the exit has begun.
    std::optional<std::uint64_t> add(Task task)
    {
        std::lock_guard held(mutex_);
        if (closing_)
            return std::nullopt;
        const std::uint64_t id = next_++;
        tasks_.emplace(id, std::move(task));
        return id;
    }

    void remove(std::uint64_t id)
    {
        {
            std::lock_guard held(mutex_);
            tasks_.erase(id);
        }
        ended_.notify_all();
    }

    bool closing() const
    {
        std::lock_guard held(mutex_);
        return closing_;
    }

    std::size_t count() const
    {
        std::lock_guard held(mutex_);
        return tasks_.size();
    }

    bool cancel_all(std::chrono::milliseconds wait)
    {
        std::vector<Task> cancelled;
        {
            std::lock_guard held(mutex_);
            closing_ = true;
            for (const auto& [id, task] : tasks_)
                cancelled.push_back(task);
        }
        for (const Task& task : cancelled)
            asio::post(task.strand, [signal = task.signal] { signal->emit(asio::cancellation_type::all); });
        std::unique_lock held(mutex_);
        return ended_.wait_for(held, wait, [this] { return tasks_.empty(); });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::unordered_map<std::uint64_t, Task> tasks_;
    std::uint64_t next_ = 1;
    bool closing_ = false;
};

namespace {

// Starts `body` as a task of `running` on a strand of its own. The outer task holds the task's
// signal, so the signal outlives every use the body makes of its slot. False, starting
// nothing, once the exit has begun.
template<typename Body>
bool spawn_task(const std::shared_ptr<Dispatcher::RunningTasks>& running, const asio::any_io_executor& executor,
                Body body)
{
    auto strand = asio::make_strand(executor);
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto id = running->add({strand, signal});
    if (!id)
        return false;
    // The body runs as a task of its own whose completion the outer one awaits, the way a
    // stream with a stop of its own is run; the outer task, not bound to anything, notes the end.
    auto outer = [body = std::move(body), signal]() mutable -> asio::awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        auto inner = asio::co_spawn(here, std::move(body),
                                    asio::bind_cancellation_slot(signal->slot(), asio::as_tuple(asio::use_awaitable)));
        auto [thrown] = co_await std::move(inner);
        (void)thrown;  // the bodies answer their calls themselves, failures included
    };
    asio::co_spawn(strand, std::move(outer), [running, id = *id](const std::exception_ptr&) { running->remove(id); });
    return true;
}

}  // namespace

std::string unavailable_text(std::string_view command)
{
    return "команда " + std::string(command) + " пока недоступна";
}

Dispatcher::Dispatcher(App& app)
    : app_(app)
    , running_(std::make_shared<RunningTasks>())
{
}

bool Dispatcher::cancel_running(std::chrono::milliseconds wait)
{
    return running_->cancel_all(wait);
}

std::size_t Dispatcher::running_count() const
{
    return running_->count();
}

Dispatcher::Entry& Dispatcher::add(std::string_view name, CommandKind kind)
{
    auto listed = command_kind(name);
    if (!listed)
        fatal("command not in the table: " + std::string(name));
    if (*listed != kind)
        fatal("command " + std::string(name) + " is " + kind_word(*listed) + ", registered as " + kind_word(kind));
    auto [it, inserted] = handlers_.try_emplace(std::string(name));
    if (!inserted)
        fatal("command registered twice: " + std::string(name));
    it->second.kind = kind;
    return it->second;
}

void Dispatcher::add_sync(std::string_view name, SyncHandler handler)
{
    add(name, CommandKind::sync).sync = std::move(handler);
}

void Dispatcher::add_async(std::string_view name, AsyncHandler handler)
{
    add(name, CommandKind::async).async = std::move(handler);
}

void Dispatcher::add_reply(std::string_view name, ReplyHandler handler)
{
    add(name, CommandKind::reply).reply = std::move(handler);
}

bool Dispatcher::has_handler(std::string_view name) const
{
    return handlers_.contains(std::string(name));
}

bool Dispatcher::invoke(Invocation invocation)
{
    auto kind = command_kind(invocation.command);
    if (!kind)
        return false;

    auto responder = invocation.responder;
    auto found = handlers_.find(invocation.command);
    if (found == handlers_.end()) {
        responder->reject(unavailable_text(invocation.command));
        return true;
    }
    const Entry& entry = found->second;
    if (auto refused = nul_in_path(invocation)) {
        responder->reject(*refused);
        return true;
    }

    switch (*kind) {
    case CommandKind::sync: {
        Call call(app_, std::move(invocation));
        Result<Json> result = Error("");
        try {
            result = entry.sync(call);
        } catch (const std::exception& ex) {
            result = Error(internal_error_text(ex.what()));
        }
        answer(*responder, result, call.args());
        return true;
    }
    case CommandKind::async: {
        auto call = std::make_shared<Call>(app_, std::move(invocation));
        AsyncHandler handler = entry.async;
        const bool started = spawn_task(
            running_, app_.runtime().executor(),
            [call, handler, responder, running = running_]() -> asio::awaitable<void> {
                Result<Json> result = Error("");
                try {
                    result = co_await handler(*call);
                } catch (const std::exception& ex) {
                    result = Error(internal_error_text(ex.what()));
                }
                if (!result && running->closing())
                    result = cancelled_at_exit();
                answer(*responder, result, call->args());
            });
        if (!started)
            answer(*responder, cancelled_at_exit(), call->args());
        return true;
    }
    case CommandKind::reply: {
        auto call = std::make_shared<Call>(app_, std::move(invocation));
        auto channel = call->channel("reply");
        if (!channel) {
            responder->reject(channel.error().message);
            return true;
        }
        Result<ReplyTask> task = Error("");
        try {
            task = entry.reply(*call);
        } catch (const std::exception& ex) {
            task = Error(internal_error_text(ex.what()));
        }
        if (!task) {
            responder->reject(error_text(task.error(), call->args()));
            return true;
        }
        if (running_->closing()) {
            responder->reject(cancelled_at_exit().message);
            return true;
        }
        // The call is answered before the task can do anything.
        responder->resolve(nullptr);
        spawn_task(running_, app_.runtime().executor(),
                   [call, body = std::move(*task), reply = std::move(*channel),
                    running = running_]() mutable -> asio::awaitable<void> {
                       Result<Json> result = Error("");
                       try {
                           result = co_await body();
                       } catch (const std::exception& ex) {
                           result = Error(internal_error_text(ex.what()));
                       }
                       if (!result && running->closing())
                           result = cancelled_at_exit();
                       reply.send_text(reply_message(result, call->args()));  // a closed window drops it
                   });
        return true;
    }
    }
    return true;
}

}  // namespace kavra::host
