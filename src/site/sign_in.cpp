/*
 * Signs the user in through the system browser with a proof-key exchange. It listens on a loopback
 * port, asks the site for a sign-in page, opens it and races the browser's callback against a
 * cancel and a deadline; the code from the callback is then traded for a token, which goes to the
 * Session. One PendingSignIn stands for the running attempt: the auth_login that began it does the
 * work, while calls that join reopen the known page and wait for the same outcome.
 */
#include "site/sign_in.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <memory>
#include <utility>

#include "host/app.hpp"
#include "host/app_config.hpp"
#include "host/desktop.hpp"
#include "core/runtime.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "core/url.hpp"
#include "core/within_limit.hpp"
#include "platform/platform_name.hpp"
#include "site/api.hpp"
#include "site/callback_listener.hpp"
#include "site/session.hpp"
#include "site/site_url.hpp"

namespace kavra::site {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t device_name_max_chars = 80;

// The sign-in page may only be an https page: a forged start answer must not make the
// program hand a file: or custom-scheme address to the system. Plain http passes only on a
// loopback host while the site itself is loopback http (the test builds' fake site).
bool is_openable_sign_in_page(const Url& site, std::string_view address)
{
    auto page = Url::parse(address);
    if (!page || !page->host() || page->has_credentials())
        return false;
    if (page->scheme() == "https")
        return true;
    return page->scheme() == "http" && is_loopback_host(*page) && site.scheme() == "http" && is_loopback_host(site);
}

void emit_waiting(host::App& app, const std::string& url)
{
    OrderedJson payload = OrderedJson::object();
    payload["url"] = url;
    app.emit_text("auth:waiting", dump_compact(payload));
}

// A free JSON value of an ordered one (the session stores free values).
Json free_json(const OrderedJson& value)
{
    auto parsed = parse_json(dump_compact(value));
    return parsed ? std::move(*parsed) : Json(nullptr);
}

}  // namespace

// A code or a refusal the listener got as the wait ended still counts; a listener whose wait
// was cancelled decided nothing.
inline bool kept_after_cancel(const CallbackDecision& decision)
{
    return decision.kind != CallbackDecision::Kind::keep_waiting;
}

// Room for one signal in cancel_ is what keeps a cancel sent before anyone waits; a second one
// finds the buffer full and is dropped. done_ never carries a value, it is only closed.
PendingSignIn::PendingSignIn(asio::any_io_executor executor)
    : cancel_(executor, 1)
    , done_(executor, 1)
{
}

void PendingSignIn::cancel()
{
    (void)cancel_.try_send(boost::system::error_code());
}

asio::awaitable<void> PendingSignIn::cancelled()
{
    (void)co_await cancel_.async_receive(asio::as_tuple(asio::use_awaitable));
}

std::optional<std::string> PendingSignIn::url() const
{
    std::lock_guard held(mutex_);
    return url_;
}

void PendingSignIn::set_url(std::string url)
{
    std::lock_guard held(mutex_);
    url_ = std::move(url);
}

// The outcome is stored before done_ is closed, because a waiter looks for it as soon as it wakes.
// The first outcome wins: a later call returns early and changes nothing.
void PendingSignIn::finish(Result<Json> outcome)
{
    {
        std::lock_guard held(mutex_);
        if (outcome_)
            return;
        outcome_ = std::move(outcome);
    }
    done_.close();
}

asio::awaitable<Result<Json>> PendingSignIn::outcome()
{
    // Two rounds cover both orders of events. If the outcome is already there, round 0 returns it;
    // otherwise round 0 waits and round 1 reads what finish stored. A finish between the check and
    // the receive is not missed. The error below is reached only when both waits end with no
    // outcome.
    for (int round = 0; round < 2; ++round) {
        {
            std::lock_guard held(mutex_);
            if (outcome_)
                co_return *outcome_;
        }
        // Closing the channel is the wake-up: a closed channel answers every receive at once.
        (void)co_await done_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    co_return Error(ErrorCode::cancelled, "cancelled");
}

std::string device_name(const std::optional<std::string>& host_name)
{
    std::string name = host_name && text::is_valid_utf8(*host_name) ? *host_name : std::string("LocalHost");
    std::string_view trimmed = text::trim(name);
    if (trimmed.empty())
        return "Компьютер с " + std::string(platform::platform_name);
    return std::string(text::take_chars(trimmed, device_name_max_chars));
}

std::optional<std::string> system_host_name()
{
    // One byte fewer than the zeroed buffer holds is offered, so a terminating zero remains even
    // if the name is cut, a case where gethostname need not write one.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return std::nullopt;
    return std::string(buffer);
}

std::string pkce_challenge(std::string_view verifier)
{
    // The raw 32 digest bytes are encoded, not their hex form, which gives 43 characters without
    // padding.
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return base64url_unpadded(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

void open_url_external(host::App& app, const std::string& url)
{
    host::open_address_later(app, url, "Не удалось открыть браузер для входа");
}

asio::awaitable<Result<Json>> sign_in_with_browser(host::App& app, PendingSignIn& pending)
{
    const Api& api = app.state<Api>();
    const std::string verifier = random_token(32);
    const std::string state = random_token(16);

    auto executor = co_await asio::this_coro::executor;
    // The listener and its connections run on a strand of their own, beside this task.
    auto listener_strand = asio::make_strand(executor);
    tcp::acceptor acceptor(listener_strand);
    boost::system::error_code error;
    acceptor.open(tcp::v4(), error);
    // Port 0 lets the system choose a free port, and the loopback address keeps other machines
    // from connecting. Listening begins before the site is asked, so an early callback queues in
    // the backlog. Each step runs only if the one before succeeded, so `error` keeps the first
    // failure.
    if (!error)
        acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        co_return Error(ErrorCode::io, "не удалось открыть локальный адрес для входа: " + error.message());
    const std::uint16_t port = acceptor.local_endpoint(error).port();

    OrderedJson start = OrderedJson::object();
    start["challenge"] = pkce_challenge(verifier);
    start["redirect"] = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    start["state"] = state;
    start["device"] = device_name(system_host_name());
    start["platform"] = std::string(platform::platform_id);
    start["version"] = std::string(host::app_version);
    auto starting = api.send("POST", "/api/app/auth/start", std::nullopt, dump_compact(start));
    auto started = co_await std::move(starting);
    if (!started)
        co_return started.error();
    // This must come before the general test for 400 and above, which would also catch a 404.
    if (started->status == 404)
        co_return Error("Сайт пока не поддерживает вход из приложения — попробуйте позже");
    if (started->status >= 400)
        co_return Error(site_error(started->data, started->status));
    const OrderedJson& data = started->data;
    // For an answer that is not an object `page` is the end iterator; the test below stops at its
    // first failing part, so the iterator is dereferenced only when it points at a field.
    auto page = data.is_object() ? data.find("url") : data.end();
    if (!data.is_object() || page == data.end() || !page->is_string())
        co_return Error("сайт не прислал ссылку входа");
    const std::string address = page->get<std::string>();
    if (!is_openable_sign_in_page(api.url(), address))
        co_return Error("сайт прислал недопустимую ссылку входа");

    // Stored only after the check above, because joining auth_login calls open this address
    // without checking it again.
    pending.set_url(address);
    emit_waiting(app, address);
    open_url_external(app, address);

    // One deadline for the whole wait: callbacks that keep the sign-in waiting never renew it.
    // The listener serves every connection side by side and answers only with a code or a
    // refusal; ending the race closes it with all its connections.
    asio::steady_timer deadline(executor, app.timing().sign_in_wait);
    const CallbackLimits limits{.read = app.timing().sign_in_callback_read,
                                .budget = app.timing().sign_in_callback_budget,
                                .accept_pause_first = app.timing().sign_in_accept_pause_first,
                                .accept_pause_max = app.timing().sign_in_accept_pause_max};
    auto expiry = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cancelling = pending.cancelled();
    auto listening = serve_callback_listener(std::move(acceptor), state, limits);
    auto serving = asio::co_spawn(listener_strand, std::move(listening), asio::use_awaitable);
    // A decision that came as the wait ended is still taken.
    auto stopping = first_of(std::move(cancelling), std::move(expiry));
    auto race = first_of(std::move(serving), std::move(stopping));
    auto raced = co_await std::move(race);
    // Index 1 means the stopping side won, and its own index tells which: 0 is the cancel signal,
    // 1 the deadline. Index 0 of the outer race is the listener's decision.
    if (raced.index() == 1) {
        if (std::get<1>(raced).index() == 1)
            co_return Error(ErrorCode::timed_out, "Время ожидания входа истекло — нажмите «Войти» ещё раз");
        co_return Error(ErrorCode::cancelled, "cancelled");
    }
    CallbackDecision decision = std::move(std::get<0>(raced));
    if (decision.kind == CallbackDecision::Kind::refused)
        co_return Error("Вход отклонён в браузере");
    if (decision.kind != CallbackDecision::Kind::code)
        co_return Error(ErrorCode::cancelled, "cancelled");
    const std::string code = std::move(decision.code);

    OrderedJson exchange = OrderedJson::object();
    exchange["code"] = code;
    exchange["verifier"] = verifier;
    auto exchanging = api.send("POST", "/api/app/auth/token", std::nullopt, dump_compact(exchange));
    auto exchanged = co_await std::move(exchanging);
    if (!exchanged)
        co_return exchanged.error();
    if (exchanged->status >= 400)
        co_return Error(site_error(exchanged->data, exchanged->status));
    const OrderedJson& answer = exchanged->data;
    auto token = answer.is_object() ? answer.find("token") : answer.end();
    if (!answer.is_object() || token == answer.end() || !token->is_string())
        co_return Error("сайт не прислал сессию");
    auto user = answer.find("user");
    std::optional<Json> user_record;
    OrderedJson reply_user = nullptr;
    // A missing `user` leaves the record empty, while an explicit null is stored as a JSON null;
    // the reply is null in both cases.
    if (user != answer.end()) {
        user_record = free_json(*user);
        reply_user = *user;
    }

    auto session = app.try_state<Session>();
    if (session) {
        // Session::sign_in blocks on a file write, hence the blocking pool. The result is dropped:
        // a store that cannot be written is reported by the Session, which keeps the login in
        // memory.
        std::function<Result<void>()> sign_in = [session, &app, fresh = token->get<std::string>(),
                                                 record = user_record]() -> Result<void> {
            session->sign_in(app, fresh, record);
            return {};
        };
        auto signing_in = run_blocking_result(app.runtime(), sign_in);
        (void)co_await std::move(signing_in);
    }
    app.main_thread().post([&app] { host::show_main_window(app); });
    co_return host::serialized_result(dump_compact(reply_user));
}

Result<host::ReplyTask> auth_login(host::Call& call)
{
    host::App* app = &call.app();
    return host::ReplyTask([app]() -> asio::awaitable<Result<Json>> {
        auto session = app->try_state<Session>();
        if (!session)
            co_return Error(ErrorCode::unavailable, "cancelled");
        auto fresh = std::make_shared<PendingSignIn>(co_await asio::this_coro::executor);
        bool began = false;
        std::shared_ptr<PendingSignIn> pending = session->join_or_begin(fresh, began);
        if (!began) {
            // Before the site has sent the address there is nothing to reopen: the joining call
            // just waits, and the call that began opens the page itself.
            if (auto url = pending->url()) {
                emit_waiting(*app, *url);
                open_url_external(*app, *url);
            }
            auto waiting = pending->outcome();
            co_return co_await std::move(waiting);
        }
        auto running = sign_in_with_browser(*app, *pending);
        Result<Json> result = co_await std::move(running);
        // The attempt is taken out before its waiters wake; otherwise a waiter that tries again at
        // once could join the finished attempt and get the old outcome. Passing the pointer leaves
        // alone an attempt begun after auth_cancel removed this one.
        session->end_pending(pending.get());
        pending->finish(result);
        co_return result;
    });
}

Result<Json> auth_cancel(host::Call& call)
{
    auto session = call.app().try_state<Session>();
    if (session) {
        // Taking the attempt out first lets the next auth_login begin anew instead of joining one
        // that is ending. Calls already joined still hold it and get their outcome from finish. A
        // cancel sent during the start request stays in the channel and ends the later wait.
        if (auto pending = session->take_pending())
            pending->cancel();
    }
    return Json(nullptr);
}

}  // namespace kavra::site
