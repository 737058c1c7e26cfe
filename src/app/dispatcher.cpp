/*
 * Routes a named command to its registered handler and carries the outcome back through the call's
 * responder. Registration checks the name and kind against the command table, and invoke later
 * uses the table's kind to choose how to run the handler. Synchronous handlers run inside invoke;
 * the other two kinds continue as coroutines on the runtime's executor, with reply-style ones
 * sending their result over a channel. The handler map has no lock here, so registration must be
 * over before calls can arrive from other threads.
 */
#include "app/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <memory>

#include "app/app.hpp"
#include "core/runtime.hpp"

namespace kavra::app {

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

// An ordered text, when there is one, is already serialized JSON and goes out as it stands;
// otherwise the responder gets the value itself.
void answer(Responder& responder, const Result<Json>& result)
{
    if (!result)
        responder.reject(result.error().message);
    else if (auto text = ordered_result_text(*result))
        responder.resolve_text(std::move(*text));
    else
        responder.resolve(*result);
}

// The `reply` channel's message: {"ok":true,"value":…} or {"ok":false,"error":…}.
std::string reply_message(const Result<Json>& result)
{
    if (!result)
        return dump_compact(OrderedJson{{"ok", false}, {"error", result.error().message}});
    // Spliced in without parsing, so the text must be complete JSON: [1,2] gives
    // {"ok":true,"value":[1,2]}.
    if (auto text = ordered_result_text(*result))
        return R"({"ok":true,"value":)" + *text + "}";
    return dump_compact(OrderedJson{{"ok", true}, {"value", OrderedJson(*result)}});
}

std::string internal_error_text(const char* what)
{
    return std::string("внутренняя ошибка: ") + what;
}

}  // namespace

// For a command that is in the table but has no handler, as opposed to an unknown name, which
// invoke reports by returning false.
std::string unavailable_text(std::string_view command)
{
    return "команда " + std::string(command) + " пока недоступна";
}

Dispatcher::Dispatcher(App& app)
    : app_(app)
{
}

// A wrong registration ends in fatal. The code after each check relies on fatal not returning:
// `*listed` would otherwise read an empty optional, and a second registration would overwrite the
// first. The caller then fills the one handler field that matches the kind.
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

// False means the name is not in the table and the responder was left untouched, so the caller
// must answer. True means the responder has been or will be used, rejections included.
bool Dispatcher::invoke(Invocation invocation)
{
    auto kind = command_kind(invocation.command);
    if (!kind)
        return false;

    // Copied out first, because the invocation is moved into the Call below.
    auto responder = invocation.responder;
    auto found = handlers_.find(invocation.command);
    if (found == handlers_.end()) {
        responder->reject(unavailable_text(invocation.command));
        return true;
    }
    const Entry& entry = found->second;

    switch (*kind) {
    case CommandKind::sync: {
        Call call(app_, std::move(invocation));
        // A placeholder, overwritten by the handler's result or by the caught exception's text.
        Result<Json> result = Error("");
        try {
            result = entry.sync(call);
        } catch (const std::exception& ex) {
            result = Error(internal_error_text(ex.what()));
        }
        answer(*responder, result);
        return true;
    }
    case CommandKind::async: {
        // Shared, because the coroutine outlives this function and the handler receives the Call
        // by reference.
        auto call = std::make_shared<Call>(app_, std::move(invocation));
        // The coroutine holds its own copy, so the handler's captures live until its awaited work
        // is done, whatever happens to the map entry.
        AsyncHandler handler = entry.async;
        asio::co_spawn(
            app_.runtime().executor(),
            [call, handler, responder]() -> asio::awaitable<void> {
                Result<Json> result = Error("");
                try {
                    result = co_await handler(*call);
                } catch (const std::exception& ex) {
                    result = Error(internal_error_text(ex.what()));
                }
                answer(*responder, result);
            },
            asio::detached);
        return true;
    }
    case CommandKind::reply: {
        auto call = std::make_shared<Call>(app_, std::move(invocation));
        // Looked up before the handler runs: without a channel the result would have nowhere to
        // go, so the call is rejected with no work started.
        auto channel = call->channel("reply");
        if (!channel) {
            responder->reject(channel.error().message);
            return true;
        }
        Result<ReplyTask> task = Error("");
        try {
            // The handler only prepares the task. An error at this stage rejects the call itself;
            // once the task runs, its errors travel over the channel as {"ok":false,…}.
            task = entry.reply(*call);
        } catch (const std::exception& ex) {
            task = Error(internal_error_text(ex.what()));
        }
        if (!task) {
            responder->reject(task.error().message);
            return true;
        }
        // The call is answered before the task can do anything.
        responder->resolve(nullptr);
        asio::co_spawn(
            app_.runtime().executor(),
            [call, body = std::move(*task), reply = std::move(*channel)]() mutable -> asio::awaitable<void> {
                Result<Json> result = Error("");
                try {
                    result = co_await body();
                } catch (const std::exception& ex) {
                    result = Error(internal_error_text(ex.what()));
                }
                reply.send_text(reply_message(result));  // a closed window drops it
            },
            asio::detached);
        return true;
    }
    }
    return true;
}

}  // namespace kavra::app
