#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "llm/provider_headers.hpp"

namespace kavra {
struct Timing;
}

namespace kavra::llm {

// Whether a client may go through a proxy.
enum class ProxyMode {
    environment,  // http_proxy, https_proxy, all_proxy and no_proxy, as libcurl reads them
    none,         // always connect directly
};

struct HttpClientSettings {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{20000};
    std::chrono::seconds idle_timeout{90};  // pooled connections idle longer are closed
    ProxyMode proxy = ProxyMode::environment;
};

// The settings of the clients made at start-up: their shared user agent and the time limits of
// `timing`.
HttpClientSettings http_client_settings(std::string user_agent, const Timing& timing, ProxyMode proxy);

// One request for `HttpClient::perform`.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderMap headers;
    std::string body;  // sent when not empty
};

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;
};

// A libcurl easy handle set up with a client's settings and attached to its connection
// pool. Owned by one caller at a time; it keeps its client's pool alive.
class EasyHandle {
public:
    EasyHandle(EasyHandle&&) noexcept;
    EasyHandle& operator=(EasyHandle&&) noexcept;
    ~EasyHandle();

    // The `CURL*` (libcurl declares CURL as void).
    void* native() const { return handle_; }

private:
    friend class HttpClient;
    EasyHandle(void* handle, std::shared_ptr<void> pool);

    void* handle_ = nullptr;
    std::shared_ptr<void> pool_;
};

// An HTTP client: fixed settings plus a connection pool of its own, shared by every handle it
// makes. Requests verify the server's certificate and host name against the system's CA
// store, speak only http and https, never follow redirects themselves (the caller applies
// the redirect policy, so no credential header goes to another origin), have no overall
// time limit and never write verbose or debug output, so no key can reach a log.
// Thread-safe: handles may be used on several threads at once.
class HttpClient {
public:
    // Builds the client and checks that libcurl takes every setting; fails when it does not.
    static Result<std::shared_ptr<HttpClient>> create(HttpClientSettings settings);
    ~HttpClient();

    const HttpClientSettings& settings() const { return settings_; }

    // A new handle with the client's settings.
    Result<EasyHandle> new_handle() const;

    // Sends one request and waits for the whole answer, on the calling thread. Redirects are
    // returned as they are. A transport failure's message is Russian, its detail libcurl's.
    Result<HttpResponse> perform(const HttpRequest& request) const;

private:
    struct Pool;
    HttpClient(HttpClientSettings settings, std::shared_ptr<Pool> pool);

    HttpClientSettings settings_;
    std::shared_ptr<Pool> pool_;
};

}  // namespace kavra::llm
