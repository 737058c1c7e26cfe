#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/http/headers.hpp"
#include "core/http/multi_driver.hpp"
#include "core/http/redirect.hpp"
#include "core/result.hpp"
#include "core/url.hpp"

namespace kavra {
struct Timing;
}

namespace kavra::http {

// Whether a client may go through a proxy.
enum class ProxyMode {
    environment,  // http_proxy, https_proxy, all_proxy and no_proxy, as libcurl reads them
    none,         // always connect directly
};

// Whether a redirect to `target` is followed, given the URLs requested so far in the chain
// (the first request included).
using RedirectPolicy = std::function<bool(const Url& target, const std::vector<Url>& requested)>;

struct HttpClientSettings {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{20000};
    std::chrono::seconds idle_timeout{90};  // pooled connections idle longer are closed
    ProxyMode proxy = ProxyMode::environment;
    // Empty: the providers' rule, `follow_redirect`, whose refusals are failures. Set: a
    // redirect that the policy refuses, or whose location is no URL, is itself the answer; a
    // followed one is repeated under `follow_redirect`'s method, body and header rules.
    RedirectPolicy redirect_policy;
};

// The settings of the clients made at start-up: their shared user agent and the time limits of
// `timing`.
HttpClientSettings http_client_settings(std::string user_agent, const Timing& timing, ProxyMode proxy);

// An answer whose head arrived: the final head after redirects, and its body still to read
// from `body` (dropping it closes the connection).
struct HttpAnswer {
    http::ResponseHead head;
    http::Exchange body;
    Url url;  // the address that answered
};

// The head of an answer, or why none came. A refused redirect is a failure that is neither a
// connection failure nor a time-out, with the redirect policy's text as its cause.
using SendOutcome = std::variant<HttpAnswer, http::Failure>;

// An answer that came as a race cancelled the send is kept; a cancelled send has nothing.
inline bool kept_after_cancel(const SendOutcome& outcome)
{
    const auto* failure = std::get_if<http::Failure>(&outcome);
    return !failure || !failure->cancelled;
}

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

    // Starts one request on the client's asynchronous driver. The body, when there is one, is
    // sent with its size and without waiting for a 100 Continue. The driver is made on first
    // use on `executor`, whose context must outlive the client's requests.
    Result<http::Exchange> start(const RedirectRequest& request, boost::asio::any_io_executor executor) const;

    // Sends a request on the awaiting coroutine's executor and waits for the head, following
    // redirects under the settings' redirect policy, by default `follow_redirect` (credentials
    // dropped on another origin, https to http refused, at most 10). Each hop, the first included, goes through the client the hop
    // router picks for its address, or through this client without a router. Cancellable: a
    // cancelled wait drops the request and gives a failure with `cancelled` set.
    boost::asio::awaitable<SendOutcome> send(RedirectRequest request) const;

    // Picks the client for one hop's address: whether a proxy is used is a property of the
    // address, and a redirect can lead from a host that needs none to one that does, or back.
    // Null means this client.
    using HopRouter = std::function<std::shared_ptr<const HttpClient>(const Url&)>;
    // Set once, before the client is shared.
    void set_hop_router(HopRouter router) { hop_router_ = std::move(router); }

    // The asynchronous driver, made on first use on `executor`.
    std::shared_ptr<http::MultiDriver> driver(boost::asio::any_io_executor executor) const;

private:
    struct Pool;
    HttpClient(HttpClientSettings settings, std::shared_ptr<Pool> pool);

    HttpClientSettings settings_;
    std::shared_ptr<Pool> pool_;
    HopRouter hop_router_;
    mutable std::mutex driver_mutex_;
    mutable std::shared_ptr<http::MultiDriver> driver_;
};

// An answer read to its last byte: its head and whole body, or why it did not come.
struct WholeAnswer {
    std::optional<http::Failure> failure;  // no head, a broken body, or a body past the cap
    bool late = false;                     // the time limit passed first
    http::ResponseHead head;
    std::string body;
};

inline bool kept_after_cancel(const WholeAnswer& answer)
{
    return !answer.failure || !answer.failure->cancelled;
}

// Sends `request` through `client` and reads the whole answer, all within `limit` from the
// start to the last byte. Every caller names the cap that suits its answers: a body past
// `cap_bytes` is dropped unread from there on and fails with `over_cap` set, its cause
// `over_cap_cause` when one is given. Cancellable like `HttpClient::send`.
boost::asio::awaitable<WholeAnswer> fetch_whole(const HttpClient& client, RedirectRequest request,
                                                std::chrono::milliseconds limit, std::size_t cap_bytes,
                                                std::string over_cap_cause = {});

}  // namespace kavra::http
