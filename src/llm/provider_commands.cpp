#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "llm/provider_commands.hpp"
#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "core/runtime.hpp"
#include "llm/provider.hpp"
#include "llm/provider_checks.hpp"
#include "llm/providers.hpp"

// providers_list, provider_save and provider_delete: each decodes its arguments, then does all
// of its file work on the blocking pool under the provider store's lock.
namespace kavra::llm {

namespace {

using host::Call;

std::shared_ptr<Providers> providers_of(Call& call)
{
    auto providers = call.app().try_state<Providers>();
    if (!providers)
        host::fatal("provider store not registered");
    return providers;
}

// Answers are records: their fields go out in the record's own order, as in the file.
Json to_answer(const OrderedJson& record)
{
    return host::ordered_result(record);
}

// The pool jobs own what they use, so they are made outside the coroutines and passed to the
// pool as named objects (see run_blocking).
std::function<Result<Json>()> save_work(std::shared_ptr<Providers> providers, Provider provider,
                                        std::optional<std::string> api_key)
{
    return [providers = std::move(providers), provider = std::move(provider), api_key = std::move(api_key)]() {
        auto prepared = prepare_provider_save(provider, api_key);
        if (!prepared)
            return Result<Json>(std::move(prepared).error());
        auto view = providers->save(*prepared);
        if (!view)
            return Result<Json>(std::move(view).error());
        return Result<Json>(to_answer(provider_view_to_json(*view)));
    };
}

std::function<Result<Json>()> delete_work(std::shared_ptr<Providers> providers, std::string id)
{
    return [providers = std::move(providers), id = std::move(id)]() -> Result<Json> {
        if (auto removed = providers->remove(id); !removed)
            return std::move(removed).error();
        return Json(nullptr);
    };
}

std::function<Result<Json>()> list_work(std::shared_ptr<Providers> providers)
{
    return [providers = std::move(providers)]() -> Result<Json> {
        auto views = providers->list();
        if (!views)
            return std::move(views).error();
        OrderedJson out = OrderedJson::array();
        for (const auto& view : *views)
            out.push_back(provider_view_to_json(view));
        return to_answer(out);
    };
}

asio::awaitable<Result<Json>> providers_list(Call& call)
{
    auto work = list_work(providers_of(call));
    auto task = run_blocking_result(call.app().runtime(), work);
    auto result = co_await std::move(task);
    if (result)
        co_return result;
    // The settings page shows an empty list; the line tells why.
    std::string line = "провайдеры: " + result.error().message + "\n";
    std::fputs(line.c_str(), stderr);
    co_return Json::array();
}

asio::awaitable<Result<Json>> provider_save(Call& call)
{
    auto argument = call.arg<Json>("provider");
    if (!argument)
        co_return std::move(argument).error();
    auto provider = provider_from_json(*argument);
    if (!provider)
        co_return call.invalid("provider", provider.error().message);
    auto api_key = call.optional_arg<std::string>("apiKey");
    if (!api_key)
        co_return std::move(api_key).error();
    auto work = save_work(providers_of(call), std::move(*provider), std::move(*api_key));
    auto task = run_blocking_result(call.app().runtime(), work);
    co_return co_await std::move(task);
}

asio::awaitable<Result<Json>> provider_delete(Call& call)
{
    auto id = call.arg<std::string>("id");
    if (!id)
        co_return std::move(id).error();
    auto work = delete_work(providers_of(call), std::move(*id));
    auto task = run_blocking_result(call.app().runtime(), work);
    co_return co_await std::move(task);
}

}  // namespace

void register_provider_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_async("providers_list", providers_list);
    dispatcher.add_async("provider_save", provider_save);
    dispatcher.add_async("provider_delete", provider_delete);
}

}  // namespace kavra::llm
