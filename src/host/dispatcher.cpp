#include "host/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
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

}  // namespace

std::string unavailable_text(std::string_view command)
{
    return "команда " + std::string(command) + " пока недоступна";
}

Dispatcher::Dispatcher(App& app)
    : app_(app)
{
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
        asio::co_spawn(
            app_.runtime().executor(),
            [call, handler, responder]() -> asio::awaitable<void> {
                Result<Json> result = Error("");
                try {
                    result = co_await handler(*call);
                } catch (const std::exception& ex) {
                    result = Error(internal_error_text(ex.what()));
                }
                answer(*responder, result, call->args());
            },
            asio::detached);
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
                reply.send_text(reply_message(result, call->args()));  // a closed window drops it
            },
            asio::detached);
        return true;
    }
    }
    return true;
}

}  // namespace kavra::host
