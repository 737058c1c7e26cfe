/*
 * Turns a provider id into a ProviderTarget, then derives from that target the address and headers
 * of a model call. The service id is answered by a callback, while other ids are read from the
 * store on the blocking pool and checked once the coroutine resumes. The URL and header functions
 * work only on the target they are given, so they need no store or runtime.
 */
#include "llm/provider_target.hpp"

#include <functional>
#include <utility>

#include "host/app.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "llm/model_sources.hpp"
#include "llm/provider.hpp"
#include "llm/provider_checks.hpp"
#include "llm/providers.hpp"

namespace kavra::llm {

namespace {

Result<ProviderTarget> configured_target(ProviderWithKey found)
{
    const Provider& provider = found.provider;
    if (!provider.enabled)
        return Error(ErrorCode::failed, "провайдер «" + provider.name + "» выключен — включите его в настройках");
    auto format = parse_api_format(provider.format);
    if (!format)
        return std::move(format).error();
    // The stored address is checked anew for each call, so a record that breaks the rules stops
    // here with their text and never reaches endpoint_url.
    auto url = validate_api_url(*format, provider.base_url);
    if (!url)
        return std::move(url).error();
    return ProviderTarget{
        .base_url = std::move(*url),
        .format = *format,
        .exact = false,
        .api_key = std::move(found.api_key),
    };
}

std::function<Result<ProviderWithKey>()> lookup_work(Providers& providers, std::string id)
{
    // The job owns the id but only borrows the store, which must outlive it.
    return [&providers, id = std::move(id)]() { return providers.find_with_key(id); };
}

}  // namespace

boost::asio::awaitable<Result<ProviderTarget>> resolve_provider(ProviderSources sources, std::string id)
{
    // Compared before id is moved into the lookup below; a stored record with this id would never
    // be consulted.
    if (id == service_provider_id)
        co_return sources.service_target();
    auto lookup = lookup_work(sources.providers, std::move(id));
    auto task = run_blocking_result(sources.runtime, lookup);
    auto found = co_await std::move(task);
    if (!found)
        co_return std::move(found).error();
    co_return configured_target(std::move(*found));
}

boost::asio::awaitable<Result<ProviderTarget>> resolve_provider(host::App& app, std::string id)
{
    ProviderSources sources{
        .runtime = app.runtime(),
        .service_target = app.state<ModelSources>().service_target,
        .providers = app.state<Providers>(),
    };
    // Awaited as a named object: g++ 12 can destroy an owning temporary inside a co_await
    // expression twice (see run_blocking).
    auto task = resolve_provider(sources, std::move(id));
    co_return co_await std::move(task);
}

Url join_url_path(const Url& url, std::string_view suffix)
{
    Url joined = url;
    // Stripping first avoids a double slash: "/v1/" with "chat/completions" gives
    // "/v1/chat/completions".
    joined.set_pathname(std::string(text::without_trailing_slashes(url.pathname())) + "/" + std::string(suffix));
    return joined;
}

Url anthropic_endpoint(const Url& url, std::string_view suffix)
{
    // With "messages", "/v1" becomes "/v1/messages" and "/proxy" becomes "/proxy/v1/messages", so
    // the version segment is not doubled.
    if (text::without_trailing_slashes(url.pathname()).ends_with("/v1"))
        return join_url_path(url, suffix);
    return join_url_path(url, "v1/" + std::string(suffix));
}

Url endpoint_url(const ProviderTarget& target)
{
    // Must come before the format branch: the service account's target is a whole endpoint, and a
    // suffix would break it.
    if (target.exact)
        return target.base_url;
    if (target.format == ApiFormat::anthropic)
        return anthropic_endpoint(target.base_url, "messages");
    return join_url_path(target.base_url, "chat/completions");
}

Result<http::HeaderMap> apply_auth_headers(const ProviderTarget& target, const std::optional<std::string>& key)
{
    std::string_view trimmed = key ? text::trim(*key) : std::string_view();
    if (!trimmed.empty()) {
        // Only a non-blank key is checked, so a missing one yields headers without credentials
        // instead of an error.
        if (auto valid = validate_api_key(trimmed); !valid)
            return std::move(valid).error();
    }
    http::HeaderMap headers;
    if (target.format == ApiFormat::anthropic)
        headers.set("anthropic-version", std::string(anthropic_version));
    if (trimmed.empty())
        return headers;

    auto bearer = validate_api_key_chars("Bearer " + std::string(trimmed));
    if (!bearer)
        return std::move(bearer).error();
    if (target.format == ApiFormat::openai) {
        headers.set("Authorization", std::move(*bearer));
        return headers;
    }
    auto api_key = validate_api_key_chars(trimmed);
    if (!api_key)
        return std::move(api_key).error();
    headers.set("x-api-key", std::move(*api_key));
    const auto& host = target.base_url.host();
    // An exact match on a domain name: a subdomain, another host or an IP address gets both key
    // headers.
    const bool anthropic_own = host && host->kind == UrlHostKind::domain && host->text == anthropic_api_host;
    if (!anthropic_own)
        headers.set("Authorization", std::move(*bearer));
    return headers;
}

Result<http::HeaderMap> request_headers(const ProviderTarget& target)
{
    auto headers = apply_auth_headers(target, target.api_key);
    if (!headers)
        return headers;
    // Set last, since the order is what lets an extra header replace an auth header of the same
    // name.
    for (const auto& header : target.extra_headers.entries())
        headers->set(header.name, header.value);
    return headers;
}

}  // namespace kavra::llm
