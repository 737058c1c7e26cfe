#pragma once

#include <memory>
#include <string>

#include "core/http/client.hpp"
#include "core/result.hpp"

namespace kavra {
class Url;
struct Timing;
}  // namespace kavra

namespace kavra::llm {

// The two HTTP clients of the model calls, built once at start-up and shared by every call:
// the standard one, which takes its proxy from the environment, and the direct one, which
// never uses a proxy, for model servers on the user's machine or network. Either client's
// `send` takes every hop, redirects included, through the client for that hop's address
// (`client_for`), so a redirect between a local and a remote host changes the client. Read-only
// after construction and safe to share between tasks.
class ProviderHttp {
public:
    // Builds both clients with the user agent and the time limits of `timing`. Fails with
    // "HTTP-клиент" when libcurl refuses either; start-up then ends.
    static Result<std::shared_ptr<ProviderHttp>> create(std::string user_agent, const Timing& timing);

    ProviderHttp(std::shared_ptr<http::HttpClient> standard, std::shared_ptr<http::HttpClient> direct);

    const http::HttpClient& standard() const { return *standard_; }
    const http::HttpClient& direct() const { return *direct_; }
    // The direct client for a local host (see is_local_host), the standard one otherwise.
    const http::HttpClient& client_for(const Url& url) const;

    const std::string& user_agent() const { return standard_->settings().user_agent; }

private:
    std::shared_ptr<http::HttpClient> standard_;
    std::shared_ptr<http::HttpClient> direct_;
};

}  // namespace kavra::llm
