#include "llm/provider_http.hpp"

#include <utility>

#include "core/timing.hpp"
#include "core/url.hpp"
#include "llm/local_host.hpp"

namespace kavra::llm {

Result<std::shared_ptr<ProviderHttp>> ProviderHttp::create(std::string user_agent, const Timing& timing)
{
    auto standard = HttpClient::create(http_client_settings(user_agent, timing, ProxyMode::environment));
    if (!standard)
        return std::move(standard).error();
    auto direct = HttpClient::create(http_client_settings(std::move(user_agent), timing, ProxyMode::none));
    if (!direct)
        return std::move(direct).error();
    return std::make_shared<ProviderHttp>(std::move(*standard), std::move(*direct));
}

ProviderHttp::ProviderHttp(std::shared_ptr<HttpClient> standard, std::shared_ptr<HttpClient> direct)
    : standard_(std::move(standard))
    , direct_(std::move(direct))
{
    // Weak: the clients must not keep each other alive.
    HttpClient::HopRouter router = [standard = std::weak_ptr<const HttpClient>(standard_),
                                    direct = std::weak_ptr<const HttpClient>(direct_)](const Url& url) {
        return is_local_host(url) ? direct.lock() : standard.lock();
    };
    standard_->set_hop_router(router);
    direct_->set_hop_router(std::move(router));
}

const HttpClient& ProviderHttp::client_for(const Url& url) const
{
    return is_local_host(url) ? *direct_ : *standard_;
}

}  // namespace kavra::llm
