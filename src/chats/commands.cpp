#include "chats/commands.hpp"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/app.hpp"
#include "host/dispatcher.hpp"
#include "chats/chat_store.hpp"
#include "chats/records.hpp"
#include "chats/running_message.hpp"
#include "core/runtime.hpp"

namespace kavra::chats {

namespace {

using host::Call;

std::shared_ptr<LocalChats> store_of(Call& call)
{
    auto store = call.app().try_state<LocalChats>();
    if (!store)
        host::fatal("chat store not registered");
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
    auto result = co_await run_blocking_result(call.app().runtime(), work);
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
        return chat_to_json(std::move(*chat));
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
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
    const std::string id = chat->meta.id;
    auto store = store_of(call);
    auto work = [store, chat = std::move(*chat), running = std::move(running)]() mutable -> Result<Json> {
        auto saved = store->save_chat(std::move(chat), std::move(running), LocalChats::Streaming::placeholders);
        if (!saved)
            return std::move(saved).error();
        return Json(nullptr);
    };
    // By reference: the chat can be large, and the job never outlives this frame.
    auto saved = co_await run_blocking_result(call.app().runtime(), std::ref(work));
    // Every page keeps its own copy of a chat it shows; the others read it anew. The saving
    // window is named so that it skips its own save.
    if (saved)
        call.app().emit("chat:saved", Json{{"id", id}, {"window", call.window()}});
    co_return saved;
}

asio::awaitable<Result<Json>> local_chat_delete(Call& call)
{
    auto id = call.arg<std::string>("id");
    if (!id)
        co_return std::move(id).error();
    auto store = store_of(call);
    auto work = [store, id = *id]() -> Result<Json> {
        auto deleted = store->delete_chat(id);
        if (!deleted)
            return std::move(deleted).error();
        return Json(nullptr);
    };
    auto deleted = co_await run_blocking_result(call.app().runtime(), work);
    // What the agent runtime kept for the chat's later runs has nothing left to serve.
    if (deleted)
        if (auto running = call.app().try_state<RunningMessageSource>())
            running->chat_deleted(*id);
    co_return deleted;
}

}  // namespace

void register_chat_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_async("local_chats_list", local_chats_list);
    dispatcher.add_async("local_chat_get", local_chat_get);
    dispatcher.add_async("local_chat_save", local_chat_save);
    dispatcher.add_async("local_chat_delete", local_chat_delete);
}

void emit_chats_changed(host::App& app, std::uint64_t archived)
{
    if (archived == 0)
        return;
    app.emit("chats:changed", Json(archived));
}

}  // namespace kavra::chats
