/*
 * Builds the two HTTP clients for model calls, one that may use a proxy and one that connects
 * directly, and installs the same hop router in both. A call starts on the client that client_for
 * picks, and the router makes the same choice again for each hop's address.
 */
#include "llm/provider_http.hpp"

#include <utility>

#include "core/timing.hpp"
#include "core/url.hpp"
#include "llm/local_host.hpp"

namespace kavra::llm {

Result<std::shared_ptr<ProviderHttp>> ProviderHttp::create(std::string user_agent, const Timing& timing)
{
    // Passed as a copy, because the second client below takes the string by move.
    auto standard = http::HttpClient::create(http::http_client_settings(user_agent, timing, http::ProxyMode::environment));
    if (!standard)
        return std::move(standard).error();
    auto direct = http::HttpClient::create(http::http_client_settings(std::move(user_agent), timing, http::ProxyMode::none));
    if (!direct)
        return std::move(direct).error();
    return std::make_shared<ProviderHttp>(std::move(*standard), std::move(*direct));
}

ProviderHttp::ProviderHttp(std::shared_ptr<http::HttpClient> standard, std::shared_ptr<http::HttpClient> direct)
    : standard_(std::move(standard))
    , direct_(std::move(direct))
{
    // Weak: the clients must not keep each other alive.
    http::HttpClient::HopRouter router = [standard = std::weak_ptr<const http::HttpClient>(standard_),
                                    direct = std::weak_ptr<const http::HttpClient>(direct_)](const Url& url) {
        // Keep this test equal to the one in client_for, or a redirect could take another route
        // than a first request to the same host.
        return is_local_host(url) ? direct.lock() : standard.lock();
    };
    standard_->set_hop_router(router);
    direct_->set_hop_router(std::move(router));
}

const http::HttpClient& ProviderHttp::client_for(const Url& url) const
{
    return is_local_host(url) ? *direct_ : *standard_;
}

}  // namespace kavra::llm
