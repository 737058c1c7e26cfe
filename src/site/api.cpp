/*
 * Sends JSON requests to a single site and turns each answer into a status with JSON data, or into
 * an error with Russian text. Api::create checks the site address and ties one HTTP client to it,
 * with redirects held to the site's origin. Api::send then checks path and method, takes its
 * headers from api_headers, awaits the whole answer and decodes the body by charset before trying
 * it as JSON. Api::request_authed wraps send with the session's token and handles a 401. Both are
 * const and keep a request's state in their own parameters and locals, so requests share just the
 * Api's members.
 */
#include "site/api.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <functional>
#include <utility>
#include <variant>

#include "host/app.hpp"
#include "core/http/client.hpp"
#include "core/http/redirect.hpp"
#include "core/http/response.hpp"
#include "core/runtime.hpp"
#include "core/test_switches.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "platform/platform_name.hpp"
#include "site/events.hpp"
#include "site/session.hpp"
#include "site/site_url.hpp"

namespace kavra::site {

namespace {

namespace asio = boost::asio;

// The whole answer of one site request, or the transport failure that ended it.
// An HTTP method token: one or more of the token characters, any letter case.
bool is_method_token(std::string_view method)
{
    // The loop below would accept an empty method, so it is refused here.
    if (method.empty())
        return false;
    for (char c : method) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Spaces, control characters and non-ASCII bytes are not in this list, so a method that
        // passes cannot break the request line apart.
        if (!plain && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

// The charset parameter of a Content-Type value, lower case; empty when none is named.
std::string charset_of(std::string_view content_type)
{
    // Lowering the whole value lets "Charset=UTF-8" match the search and gives decode_body a name
    // it can compare directly.
    std::string lower = text::to_lower(content_type);
    auto at = lower.find("charset=");
    if (at == std::string::npos)
        return {};
    // 8 is the length of "charset=". From `text/html; charset="Latin1"; x` this leaves `"latin1";
    // x`; the opening quote is dropped and the closing one ends the name, giving `latin1`. With no
    // end mark, the rest of the value is the name.
    std::string_view rest = std::string_view(lower).substr(at + 8);
    if (!rest.empty() && rest.front() == '"')
        rest.remove_prefix(1);
    auto end = rest.find_first_of("\"; \t");
    return std::string(rest.substr(0, end));
}

// The body as text by its charset: the single-byte Latin ones map byte for byte, everything
// else is read as UTF-8 with invalid bytes replaced.
std::string decode_body(std::string_view body, std::string_view content_type)
{
    std::string charset = charset_of(content_type);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii") {
        std::string decoded;
        decoded.reserve(body.size());
        // The unsigned type matters: byte 0xE9 must give code point U+00E9, while a signed char
        // would make it negative. Such a byte takes two in UTF-8, so the reserve above is a lower
        // bound.
        for (unsigned char c : body)
            text::append_utf8(decoded, c);
        return decoded;
    }
    return text::to_valid_utf8(body);
}

}  // namespace

std::string configured_site_address()
{
    if (test_switches_on()) {
        // A variable that is set but empty counts as not set.
        if (const char* env = std::getenv("KAVRA_SITE"); env && *env)
            return env;
    }
    return std::string(default_site_address);
}

Result<std::string> parse_site_address(std::string_view text)
{
    const Error refused(ErrorCode::failed, "адрес сайта");
    auto url = Url::parse(text);
    if (!url)
        return refused;
    const bool secure = url->scheme() == "https";
    if (!secure && url->scheme() != "http")
        return refused;
    if (!url->host() || url->hostname().empty() || url->has_credentials() || url->query() || url->fragment())
        return refused;
    // The address is returned as written, so its text must end with the slash too; the parsed path
    // alone does not prove that.
    if (!text.ends_with('/') || !url->pathname().ends_with('/'))
        return refused;
    if (!secure && !is_loopback_host(*url))
        return refused;
    return std::string(text);
}

std::string user_agent(std::string_view version)
{
    return "Kavra-Desktop/" + std::string(version) + " (" + std::string(platform::platform_name) + ")";
}

OrderedJson ApiReply::to_json() const
{
    OrderedJson out = OrderedJson::object();
    out["status"] = status;
    out["data"] = data;
    return out;
}

// site_text_ reads the member site_, since the parameter has been moved from by then. This relies
// on site_ being declared before site_text_ in the class.
Api::Api(Url site, std::string user_agent, std::shared_ptr<const http::HttpClient> client,
         std::chrono::milliseconds request_limit)
    : site_(std::move(site))
    , site_text_(site_.href())
    , user_agent_(std::move(user_agent))
    , client_(std::move(client))
    , request_limit_(request_limit)
    , event_streams_(std::make_shared<EventStreams>())
{
}

Result<std::shared_ptr<Api>> Api::create(const std::string& site_address, std::string_view version,
                                         const Timing& timing)
{
    auto checked = parse_site_address(site_address);
    if (!checked)
        return checked.error();
    // The check gives back text, not a Url, so the address is parsed once more here.
    auto site = Url::parse(*checked);
    if (!site)
        return Error(ErrorCode::failed, "адрес сайта");
    std::string agent = site::user_agent(version);
    auto settings = http::http_client_settings(agent, timing, http::ProxyMode::environment);
    // A redirect that leaves the site is handed back as the answer instead of followed, so
    // the session cookie never travels to another host.
    settings.redirect_policy = [site = *site](const Url& target, const std::vector<Url>& requested) {
        // The lambda holds its own copy of the site, because the local one is moved into the Api
        // below while the client keeps using this policy.
        return requested.size() <= static_cast<std::size_t>(http::max_redirects) && site::same_origin(site, target);
    };
    auto client = http::HttpClient::create(std::move(settings));
    if (!client)
        return Error(ErrorCode::failed, "HTTP-клиент", client.error().message);
    return std::make_shared<Api>(std::move(*site), std::move(agent), std::move(*client),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(timing.site_request_limit));
}

http::HeaderMap api_headers(const Url& site, std::string_view method, const std::optional<std::string>& token)
{
    http::HeaderMap headers;
    headers.set("Accept", "application/json");
    if (method != "GET" && method != "HEAD") {
        std::string origin = origin_string(site);
        // An origin or cookie that cannot be a header value is left out, and the request still
        // goes without it.
        if (http::is_valid_header_value(origin))
            headers.set("Origin", std::move(origin));
    }
    if (token) {
        std::string cookie = "oxq_session=" + *token;
        if (http::is_valid_header_value(cookie))
            headers.set("Cookie", http::HeaderValue{std::move(cookie), true});
    }
    return headers;
}

std::string site_error(const OrderedJson& data, std::uint16_t status)
{
    if (data.is_object()) {
        // Looked up only in an object: data may also be an array, a number or the plain text of a
        // non-JSON answer. An `error` that is not a string falls through to the status text.
        auto error = data.find("error");
        if (error != data.end() && error->is_string())
            return error->get<std::string>();
    }
    return "сайт ответил ошибкой " + std::to_string(status);
}

Error site_answer_over_cap()
{
    // The shift turns bytes into megabytes: 33554432 >> 20 is 32, so the text follows the
    // constant.
    return Error(ErrorCode::failed, "ответ сайта больше " + std::to_string(site_answer_cap_bytes >> 20) + " МБ");
}

std::string site_network_error(const http::Failure& failure)
{
    // Tested first, so a connection attempt that timed out, with both flags set, reads as a
    // time-out.
    if (failure.timeout)
        return "сайт не ответил вовремя";
    if (failure.connect)
        return "нет связи с сайтом";
    return "ошибка связи: " + failure.cause;
}

asio::awaitable<Result<ApiReply>> Api::send(std::string method, std::string path, std::optional<std::string> token,
                                            std::optional<std::string> body_json) const
{
    auto url = api_url(site_, path);
    if (!url)
        co_return Error(ErrorCode::invalid_argument, "недопустимый адрес API: " + path);
    if (!is_method_token(method))
        co_return Error(ErrorCode::invalid_argument, "недопустимый метод");
    // Must come before the request is built, which moves `method` away.
    http::HeaderMap headers = api_headers(site_, method, token);
    if (body_json)
        headers.set("Content-Type", "application/json");
    http::RedirectRequest request{
        .method = std::move(method), .url = std::move(*url), .headers = std::move(headers), .body = std::move(body_json)};

    auto fetching = http::fetch_whole(*client_, std::move(request), request_limit_, site_answer_cap_bytes);
    http::WholeAnswer answer = co_await std::move(fetching);
    if (answer.late)
        co_return Error(ErrorCode::timed_out, "сайт не ответил вовремя");
    // Handled before the general failure below, because site_network_error has no words for an
    // answer over the cap.
    if (answer.failure && answer.failure->over_cap)
        co_return site_answer_over_cap();
    if (answer.failure)
        co_return Error(answer.failure->timeout ? ErrorCode::timed_out : ErrorCode::failed,
                        site_network_error(*answer.failure));

    ApiReply reply;
    reply.status = static_cast<std::uint16_t>(answer.head.status);
    const std::string* content_type = answer.head.find("content-type");
    // Without a Content-Type the charset is empty and the body is read as UTF-8.
    std::string decoded = decode_body(answer.body, content_type ? *content_type : std::string());
    auto parsed = parse_ordered_json(decoded);
    // `{"a":1}` becomes an object, while `Not found` fails to parse and is kept as a JSON string.
    // The status plays no part in this choice.
    reply.data = parsed ? std::move(*parsed) : OrderedJson(std::move(decoded));
    co_return reply;
}

asio::awaitable<Result<ApiReply>> Api::request_authed(host::App& app, std::string method, std::string path,
                                                      std::optional<std::string> body_json) const
{
    auto session = app.try_state<Session>();
    // A copy of the token as it is now; the same value is sent and later compared, even if the
    // session changes during the wait.
    std::optional<std::string> token = session ? session->token() : std::nullopt;
    if (!token)
        co_return Error(ErrorCode::failed, "не выполнен вход");
    auto sending = send(std::move(method), std::move(path), token, std::move(body_json));
    auto reply = co_await std::move(sending);
    if (!reply)
        co_return reply.error();
    if (reply->status == 401) {
        // The comparison and the sign-out happen under one lock inside the session, so a
        // sign-in that lands while this answer travelled is never undone.
        std::function<Result<void>()> sign_out = [session, &app, sent = *token]() -> Result<void> {
            // The closure owns its copies of the session pointer and the token but only refers to
            // `app`, which must outlive this call.
            session->sign_out_if_token(app, sent);
            return {};
        };
        // The sign-out is awaited, so the caller sees the 401 after it has ended. Its result is
        // dropped, and the reply is returned either way.
        auto signing_out = run_blocking_result(app.runtime(), sign_out);
        (void)co_await std::move(signing_out);
    }
    co_return reply;
}

}  // namespace kavra::site
