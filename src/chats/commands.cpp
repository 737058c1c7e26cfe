#include "chats/commands.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "chats/chat_store.hpp"
#include "chats/records.hpp"
#include "chats/running_message.hpp"
#include "core/runtime.hpp"

namespace kavra::chats {

namespace {

using app::Call;

// Runs one store call on the blocking pool. A pool that cannot deliver (the runtime is
// shutting down) becomes an error like any other. `work` stays in the caller's frame and only
// a pointer to it crosses into the pool task: GCC 12 mis-copies lambdas with non-trivial
// captures when they are temporaries inside a co_await expression.
template<typename F>
asio::awaitable<Result<Json>> on_pool(app::App& app, F& work)
{
    // Boxed: the pool's result type must be default-constructible, a Result is not.
    std::optional<Result<Json>> result;
    std::string failure;
    F* job = &work;
    auto boxed = [job] { return std::optional<Result<Json>>((*job)()); };
    try {
        result = co_await run_blocking(app.runtime(), boxed);
    } catch (const std::exception& ex) {
        failure = ex.what();
    }
    if (!result)
        co_return Error(ErrorCode::cancelled, "фоновая задача не завершилась: " + failure);
    co_return std::move(*result);
}

std::shared_ptr<LocalChats> store_of(Call& call)
{
    auto store = call.app().try_state<LocalChats>();
    if (!store)
        app::fatal("chat store not registered");
    return store;
}

asio::awaitable<Result<Json>> local_chats_list(Call& call)
{
    auto query = call.optional_arg<std::string>("q");
    if (!query)
        co_return std::move(query).error();
    auto store = store_of(call);
    auto work = [store, query = std::move(*query)]() -> Result<Json> {
        auto metas = store->list(query ? std::optional<std::string_view>(*query) : std::nullopt);
        if (!metas)
            return std::move(metas).error();
        Json out = Json::array();
        for (const auto& meta : *metas)
            out.push_back(meta_to_json(meta));
        return out;
    };
    auto result = co_await on_pool(call.app(), work);
    // The sidebar shows the failure itself; the line keeps a trace for bug reports.
    if (!result) {
        std::string line = "локальные чаты: " + result.error().message + "\n";
        std::fputs(line.c_str(), stderr);
    }
    co_return result;
}

asio::awaitable<Result<Json>> local_chat_get(Call& call)
{
    auto id = call.arg<std::string>("id");
    if (!id)
        co_return std::move(id).error();
    auto store = store_of(call);
    auto work = [store, id = std::move(*id)]() -> Result<Json> {
        auto chat = store->get_chat(id);
        if (!chat)
            return std::move(chat).error();
        return chat_to_json(*chat);
    };
    co_return co_await on_pool(call.app(), work);
}

asio::awaitable<Result<Json>> local_chat_save(Call& call)
{
    auto argument = call.arg<Json>("chat");
    if (!argument)
        co_return std::move(argument).error();
    auto chat = chat_from_json(*argument);
    if (!chat)
        co_return call.invalid("chat", chat.error().message);
    // Asked before the hand-off, so the run registry's lock and the store's lock are never
    // held together.
    std::optional<std::string> running = call.app().state<RunningMessageSource>().running_msg(chat->meta.id);
    auto store = store_of(call);
    auto work = [store, chat = std::move(*chat), running = std::move(running)]() mutable -> Result<Json> {
        auto saved = store->save_chat(std::move(chat), std::move(running));
        if (!saved)
            return std::move(saved).error();
        return Json(nullptr);
    };
    co_return co_await on_pool(call.app(), work);
}

asio::awaitable<Result<Json>> local_chat_delete(Call& call)
{
    auto id = call.arg<std::string>("id");
    if (!id)
        co_return std::move(id).error();
    auto store = store_of(call);
    auto work = [store, id = std::move(*id)]() -> Result<Json> {
        auto deleted = store->delete_chat(id);
        if (!deleted)
            return std::move(deleted).error();
        return Json(nullptr);
    };
    co_return co_await on_pool(call.app(), work);
}

}  // namespace

void register_chat_commands(app::Dispatcher& dispatcher)
{
    dispatcher.add_async("local_chats_list", local_chats_list);
    dispatcher.add_async("local_chat_get", local_chat_get);
    dispatcher.add_async("local_chat_save", local_chat_save);
    dispatcher.add_async("local_chat_delete", local_chat_delete);
}

void emit_chats_changed(app::App& app, std::uint64_t archived)
{
    if (archived == 0)
        return;
    app.emit("chats:changed", Json(archived));
}

}  // namespace kavra::chats
