/*
 * Sends HTTP requests through libcurl, with connections, DNS answers and TLS sessions shared
 * between handles. `create` builds the pool, and `new_handle` gives each request a handle with the
 * client's settings. `start` adds the URL, headers, body and method and passes the handle to a
 * driver made on first use. `send` runs one `start` per address and follows redirects itself,
 * returning once a head is final, with the body still unread. `fetch_whole` goes further and reads
 * the body under a size cap and a time limit.
 */
#include "core/http/client.hpp"

#include <curl/curl.h>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <mutex>

#include "core/http/body_reader.hpp"
#include "core/timing.hpp"
#include "core/within_limit.hpp"

namespace kavra::http {

namespace {

// libcurl's global set-up is thread-safe from 7.84 on, but one call is all it needs.
bool curl_ready()
{
    // The static runs the set-up once even when threads race here. A failure is remembered too, so
    // later calls to `create` fail the same way.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

// The connection pool: a libcurl share of connections, DNS answers and TLS sessions, with the
// locks libcurl asks for when handles on several threads use it.
struct HttpClient::Pool {
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by libcurl's enum value, so a DNS lookup
    // does not wait for work on TLS sessions.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // libcurl refuses to free a share that handles still use, which is why each `EasyHandle` keeps
    // the pool alive. The mutexes are members and outlive this body, so the clean-up can still
    // call the lock functions.
    ~Pool()
    {
        if (share)
            curl_share_cleanup(share);
    }

    // The access kind is ignored: shared reads lock exclusively as well, which lets `unlock` work
    // without knowing the kind.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<Pool*>(self)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self)
    {
        static_cast<Pool*>(self)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

HttpClientSettings http_client_settings(std::string user_agent, const Timing& timing, ProxyMode proxy)
{
    return HttpClientSettings{
        .user_agent = std::move(user_agent),
        .connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timing.http_connect_timeout),
        .idle_timeout = timing.http_pool_idle_timeout,
        .proxy = proxy,
    };
}

// Takes ownership of the handle, which must not be cleaned up elsewhere.
EasyHandle::EasyHandle(void* handle, std::shared_ptr<void> pool)
    : handle_(handle)
    , pool_(std::move(pool))
{
}

EasyHandle::EasyHandle(EasyHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr))
    , pool_(std::move(other.pool_))
{
}

EasyHandle& EasyHandle::operator=(EasyHandle&& other) noexcept
{
    if (this != &other) {
        // The old handle goes before `pool_` is replaced, since that assignment may drop the last
        // reference to the pool the handle is attached to.
        if (handle_)
            curl_easy_cleanup(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        pool_ = std::move(other.pool_);
    }
    return *this;
}

EasyHandle::~EasyHandle()
{
    // The handle leaves the pool before the pool can go.
    if (handle_)
        curl_easy_cleanup(handle_);
}

HttpClient::HttpClient(HttpClientSettings settings, std::shared_ptr<Pool> pool)
    : settings_(std::move(settings))
    , pool_(std::move(pool))
{
}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientSettings settings)
{
    if (!curl_ready())
        return Error(ErrorCode::failed, "HTTP-клиент", "curl_global_init failed");
    auto pool = std::make_shared<Pool>();
    pool->share = curl_share_init();
    if (!pool->share)
        return Error(ErrorCode::failed, "HTTP-клиент", "curl_share_init failed");
    // The callbacks receive the raw pool address, so the pool must stay at one place for as long
    // as the share exists. On any early return its destructor frees the share.
    bool ok = curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &Pool::lock) == CURLSHE_OK
        && curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock) == CURLSHE_OK
        && curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get()) == CURLSHE_OK
        && curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK
        && curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK
        && curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok)
        return Error(ErrorCode::failed, "HTTP-клиент", "the connection pool refused a setting");
    std::shared_ptr<HttpClient> client(new HttpClient(std::move(settings), std::move(pool)));
    // A handle made now proves that libcurl accepts every setting, so later handles cannot fail
    // on them.
    if (auto probe = client->new_handle(); !probe)
        return std::move(probe).error();
    return client;
}

Result<EasyHandle> HttpClient::new_handle() const
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return Error(ErrorCode::failed, "HTTP-клиент", "curl_easy_init failed");
    // Wrapped before any option is set, so a refused setting below still frees the handle.
    EasyHandle handle(curl, pool_);
    // libcurl takes the connect limit in milliseconds and the idle age in seconds. The bare counts
    // rely on the units of these two settings fields.
    const auto connect_ms = static_cast<long>(settings_.connect_timeout.count());
    const auto idle_s = static_cast<long>(settings_.idle_timeout.count());
    // The chain stops at the first refused option. A total timeout of 0 means no limit, so long
    // streams can run on; `fetch_whole` brings its own limit. Redirects are off because `send`
    // must see each one to apply the policy and choose a client. The signal option keeps libcurl
    // from using signals for timeouts, which does not suit a program with several threads.
    bool ok = curl_easy_setopt(curl, CURLOPT_SHARE, pool_->share) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_USERAGENT, settings_.user_agent.c_str()) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, idle_s) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        // Larger reads than libcurl's 16 KB: a long stream then costs a quarter of the socket
        // passes and chunks, while a transfer's queue stays within its bound plus one read.
        && curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 64L * 1024) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L) == CURLE_OK;
    if (ok && settings_.proxy == ProxyMode::none) {
        // An empty proxy switches the environment's proxy off; "*" exempts every host as well.
        ok = curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK
            && curl_easy_setopt(curl, CURLOPT_NOPROXY, "*") == CURLE_OK;
    }
    if (!ok)
        return Error(ErrorCode::failed, "HTTP-клиент", "libcurl refused a client setting");
    return handle;
}

namespace {

// What an asynchronous request's handle points into; freed only after the handle.
struct RequestOwner {
    Slist headers;
    std::string body;
    EasyHandle handle;  // declared last, so destroyed first
};

}  // namespace

std::shared_ptr<http::MultiDriver> HttpClient::driver(boost::asio::any_io_executor executor) const
{
    // The lock keeps two first requests from each making a driver. The executor of the first
    // successful call stays in use and later ones are ignored. If creation gives null, the next
    // call tries again.
    std::lock_guard held(driver_mutex_);
    if (!driver_)
        driver_ = http::MultiDriver::create(std::move(executor));
    return driver_;
}

Result<http::Exchange> HttpClient::start(const RedirectRequest& request, boost::asio::any_io_executor executor) const
{
    auto driver = this->driver(std::move(executor));
    if (!driver)
        return Error(ErrorCode::failed, "не удалось выполнить HTTP-запрос", "curl_multi_init failed");
    auto handle = new_handle();
    if (!handle)
        return std::move(handle).error();
    // libcurl keeps pointers to the header list and the body without copying them, so both live in
    // a shared owner at a fixed address and not in this function's frame.
    auto owner = std::make_shared<RequestOwner>(RequestOwner{.headers = {}, .body = {}, .handle = std::move(*handle)});
    CURL* curl = owner->handle.native();
    // Appending to a non-empty list returns the same head, so the pointer is released before
    // `reset`; otherwise `reset` would free the list just extended. When an append fails, the old
    // list is intact and still owned.
    auto add_line = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(owner->headers.get(), line.c_str());
        if (!grown)
            return false;
        (void)owner->headers.release();
        owner->headers.reset(grown);
        return true;
    };
    bool ok = true;
    for (const auto& header : request.headers.entries()) {
        // "Name;" is libcurl's way to send a header with an empty value.
        ok = ok && add_line(header.value.text.empty() ? header.name + ";" : header.name + ": " + header.value.text);
    }
    // A body that is present but empty still counts, and goes out with length 0.
    const bool has_body = request.body.has_value();
    // An empty "Expect:" stops libcurl from waiting for a 100 Continue before a large body.
    if (has_body)
        ok = ok && add_line("Expect:");
    if (!ok)
        return Error(ErrorCode::failed, "не удалось выполнить HTTP-запрос", "out of memory");
    // May be a local, because libcurl copies string options such as the URL.
    const std::string url = request.url.href();
    ok = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, owner->headers.get()) == CURLE_OK;
    if (ok && has_body) {
        // The copy is made before its address is taken. The explicit size lets the body contain
        // zero bytes, which would otherwise end it early.
        owner->body = *request.body;
        ok = curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(owner->body.size())) == CURLE_OK
            && curl_easy_setopt(curl, CURLOPT_POSTFIELDS, owner->body.data()) == CURLE_OK;
    }
    // A GET without a body is libcurl's default, and a POST with a body follows from setting the
    // post fields. Other methods replace just the word in the request line: PUT with a body keeps
    // the post form, and POST without one goes out with no body.
    if (ok && request.method == "HEAD")
        ok = curl_easy_setopt(curl, CURLOPT_NOBODY, 1L) == CURLE_OK;
    else if (ok && request.method != "GET" && !(request.method == "POST" && has_body))
        ok = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    if (!ok)
        return Error(ErrorCode::failed, "не удалось выполнить HTTP-запрос", "libcurl refused a request setting");
    // The owner travels with the raw handle, since `curl` is valid only while the owner lives.
    return driver->start(curl, std::move(owner));
}

boost::asio::awaitable<SendOutcome> HttpClient::send(RedirectRequest request) const
{
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<Url> requested;
    // The loop has no bound of its own. `followed` tells `follow_redirect` how many redirects were
    // taken before, 0 at the first.
    for (int followed = 0;; ++followed) {
        // Holds the addresses asked so far, the current one included. When A redirects to B, the
        // policy sees B as the target and a list with just A.
        requested.push_back(request.url);
        // Chosen anew for every hop: the client of the first address may use a proxy where
        // the next address needs none, or the other way round. Held until the hop's answer
        // came, with the connection pool its handle uses.
        std::shared_ptr<const HttpClient> routed = hop_router_ ? hop_router_(request.url) : nullptr;
        // With no router, or a null answer from it, this client sends the hop itself.
        const HttpClient& client = routed ? *routed : *this;
        auto exchange = client.start(request, executor);
        if (!exchange)
            co_return http::Failure{.cause = exchange.error().message};
        http::BodyEvent event = co_await exchange->next();
        if (auto* failure = std::get_if<http::Failure>(&event))
            co_return std::move(*failure);
        auto* head = std::get_if<http::ResponseHead>(&event);
        if (!head)
            co_return http::Failure{.cause = "no response head"};
        const std::string* location = head->find("location");
        // Any other status is final, and so is a redirect status without a Location.
        if (!is_redirect_status(head->status) || !location)
            co_return HttpAnswer{.head = std::move(*head), .body = std::move(*exchange), .url = request.url};
        // The policy is the one of the client `send` was called on, even when a routed client made
        // the hop. A target that is refused or cannot be parsed is no failure: the caller gets the
        // redirect response itself. Without a policy, a bad Location goes to `follow_redirect`,
        // whose error ends the request.
        if (settings_.redirect_policy) {
            auto target = Url::parse(*location, request.url);
            if (!target || !settings_.redirect_policy(*target, requested))
                co_return HttpAnswer{.head = std::move(*head), .body = std::move(*exchange), .url = request.url};
        }
        // `location` points into the head held by `event`, so it must be used before this pass of
        // the loop ends.
        auto next = follow_redirect(request, head->status, *location, followed);
        if (!next)
            co_return http::Failure{.cause = next.error().message};
        request = std::move(*next);
    }
}

namespace {

boost::asio::awaitable<WholeAnswer> read_whole(const HttpClient& client, RedirectRequest request,
                                               std::size_t cap_bytes, std::string over_cap_cause)
{
    auto sending = client.send(std::move(request));
    SendOutcome sent = co_await std::move(sending);
    if (auto* failure = std::get_if<http::Failure>(&sent))
        co_return WholeAnswer{.failure = std::move(*failure)};
    auto& answer = std::get<HttpAnswer>(sent);
    WholeAnswer whole{.head = std::move(answer.head)};
    // Set before the first read of the body, so that `read_rest` collects under the cap.
    answer.body.cap_body(cap_bytes);
    http::WholeBody rest = co_await http::read_rest(answer.body);
    if (auto& failure = rest.failure) {
        // An empty replacement text leaves the failure's own cause in place.
        if (failure->over_cap && !over_cap_cause.empty())
            failure->cause = std::move(over_cap_cause);
        // A fresh answer drops the head and the partial text, so a caller cannot mistake a cut-off
        // body for a complete one.
        co_return WholeAnswer{.failure = std::move(*failure)};
    }
    whole.body = std::move(rest.text);
    co_return whole;
}

}  // namespace

// The limit spans the whole exchange: all redirects, the head and the body. `client` is held by
// reference and must outlive the wait.
boost::asio::awaitable<WholeAnswer> fetch_whole(const HttpClient& client, RedirectRequest request,
                                                std::chrono::milliseconds limit, std::size_t cap_bytes,
                                                std::string over_cap_cause)
{
    auto reading = read_whole(client, std::move(request), cap_bytes, std::move(over_cap_cause));
    auto limited = within_limit(std::move(reading), limit);
    auto answer = co_await std::move(limited);
    // No answer means the time ran out. That is reported through `late` alone, with no failure
    // set, so callers must check both.
    if (!answer)
        co_return WholeAnswer{.late = true};
    co_return std::move(*answer);
}

}  // namespace kavra::http
