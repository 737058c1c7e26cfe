#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/headers.hpp"
#include "core/result.hpp"
#include "core/url.hpp"
#include "llm/api_format.hpp"

namespace kavra {
class Runtime;
}
namespace kavra::host {
class App;
}

namespace kavra::llm {

class Providers;

// The provider id of the user's account on the service's site.
inline constexpr std::string_view service_provider_id = "kavra";
// The host on which an Anthropic-format key goes only in `x-api-key`.
inline constexpr std::string_view anthropic_api_host = "api.anthropic.com";
inline constexpr std::string_view anthropic_version = "2023-06-01";

// Where one model call goes and how it authenticates. Made per call and owned by the caller.
struct ProviderTarget {
    // A configured provider's checked base address, or the service account's whole endpoint.
    Url base_url;
    ApiFormat format = ApiFormat::openai;
    bool exact = false;                  // base_url is already the endpoint
    std::optional<std::string> api_key;  // none for the service account and without a stored key
    http::HeaderMap extra_headers;             // sent with every request; they win over auth headers
};

// Where a call through the user's account on the service's site goes, or why it cannot go
// (`site::service_target`).
using ServiceTarget = std::function<Result<ProviderTarget>()>;

// What resolving a provider reads.
struct ProviderSources {
    Runtime& runtime;
    ServiceTarget service_target;
    Providers& providers;
};

// Resolves a provider id for one model call. "kavra" (exactly) is the service account: the
// site's "/api/app/messages" in the Anthropic format with the session cookie and the site's
// Origin, or its texts "Войдите в аккаунт Кавра — «Войти» внизу слева", "неверный адрес сайта",
// "повреждена сессия входа — войдите снова". Any other id is looked up in the provider store
// on the blocking pool. The first failure is the result: the store's texts ("провайдер не
// найден — возможно, его удалили", read failures), "провайдер «{name}» выключен — включите его
// в настройках", then the format and base-address texts.
boost::asio::awaitable<Result<ProviderTarget>> resolve_provider(ProviderSources sources, std::string id);
// The same with the application's registered states (`ModelSources` for the service account).
boost::asio::awaitable<Result<ProviderTarget>> resolve_provider(host::App& app, std::string id);

// A copy of `url` whose path is the old one without trailing "/", then "/" and `suffix`.
// Query and fragment stay.
Url join_url_path(const Url& url, std::string_view suffix);
// `suffix` after a path that ends in "/v1" (letter case counts), else "v1/" and `suffix`.
Url anthropic_endpoint(const Url& url, std::string_view suffix);
// The address a model call posts to.
Url endpoint_url(const ProviderTarget& target);

// The authentication headers of one call with the given key (trimmed first; blank counts as
// none). OpenAI: "Authorization: Bearer {key}". Anthropic: always "anthropic-version"; with a
// key "x-api-key", and "Authorization" too unless the host is exactly anthropic_api_host.
// Key values are sensitive. A key that fails validate_api_key fails the call with its text.
Result<http::HeaderMap> apply_auth_headers(const ProviderTarget& target, const std::optional<std::string>& key);

// The headers of a model call: the auth headers of the target's key, then its extra headers,
// which replace auth headers of the same name.
Result<http::HeaderMap> request_headers(const ProviderTarget& target);

}  // namespace kavra::llm
