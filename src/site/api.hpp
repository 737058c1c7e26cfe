#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/headers.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/url.hpp"

namespace kavra {
struct Timing;
namespace http {
struct Failure;
class HttpClient;
}
}  // namespace kavra

namespace kavra::host {
class App;
}

namespace kavra::site {

// The largest site answer read whole (a request's answer, an upload's file record). The site's
// largest answers are chat histories, far below it; past it the answer is dropped unread with
// "ответ сайта больше 32 МБ".
inline constexpr std::size_t site_answer_cap_bytes = std::size_t(32) << 20;

// The product's site root. Test programs may replace it with KAVRA_SITE (a server on 127.0.0.1).
inline constexpr std::string_view default_site_address = "https://kavra.app/";

// The site address start-up uses: the default, or KAVRA_SITE in a program linked with the test
// switches on (see test_switches_on); the program users run never reads it.
std::string configured_site_address();

// Checks a site root address: an absolute http(s) URL with a host, no user name or password,
// no query or fragment, and a path that ends with "/"; plain http only on a loopback host
// (127.0.0.0/8, ::1, "localhost"), for tests. Gives the address as written; fails with
// "адрес сайта".
Result<std::string> parse_site_address(std::string_view text);

// A site answer: whatever its status, with the body read as JSON, or as a JSON string holding
// its text when it is not JSON (an empty body gives "").
struct ApiReply {
    std::uint16_t status = 0;
    OrderedJson data;

    // {"status","data"}, in that order.
    OrderedJson to_json() const;
};

// The service-account site state: the site address and the one HTTP client of all site
// traffic, made at start-up and never changed. Safe to share between threads.
class EventStreams;

class Api {
public:
    Api(Url site, std::string user_agent, std::shared_ptr<const http::HttpClient> client,
        std::chrono::milliseconds request_limit);

    // Builds the client (the user agent of `version`, the connect and idle limits of `timing`,
    // redirects followed only within the site's origin). Fails with "HTTP-клиент".
    static Result<std::shared_ptr<Api>> create(const std::string& site_address, std::string_view version,
                                               const Timing& timing);

    // The site address as text and parsed.
    const std::string& site() const { return site_text_; }
    const Url& url() const { return site_; }
    const std::string& user_agent() const { return user_agent_; }
    const std::shared_ptr<const http::HttpClient>& client() const { return client_; }
    // The live message event streams (empty at start).
    EventStreams& event_streams() const { return *event_streams_; }

    // One request to `path` (under "/api/") of the site, with the session cookie of `token`
    // when one is given and `body_json` (JSON text) as the body. Every HTTP status is a reply;
    // fails only without one: "недопустимый адрес API: {path}", "недопустимый метод", the
    // texts of `site_network_error`, or `site_answer_over_cap` for an answer past the cap, of
    // which nothing is used. The whole exchange, connect to last byte, races the request limit. Never signs anyone out. Cancellable by cancelling the awaiting task.
    boost::asio::awaitable<Result<ApiReply>> send(std::string method, std::string path,
                                                  std::optional<std::string> token,
                                                  std::optional<std::string> body_json) const;

    // `send` with the session's token; fails with "не выполнен вход" without one, sending
    // nothing. A 401 signs out only while the session still holds the very token that was
    // sent, so a sign-in made meanwhile stays. The reply is returned for every status.
    boost::asio::awaitable<Result<ApiReply>> request_authed(host::App& app, std::string method, std::string path,
                                                            std::optional<std::string> body_json) const;

    // Takes each chunk of a downloaded site file in order: true reads on, false stops the
    // download there with success, an error ends it with that error.
    using FileChunkSink = std::function<Result<bool>(std::string_view chunk)>;

    // Fetches a site file: `link` is an absolute address or a path taken on the site address;
    // its path must start with "/s/", "/f/", "/p/", "/pz/" or "/api/files/" and its origin must
    // be the site's exactly, else "это не ссылка на файл сайта". Only the session cookie is
    // sent (none when signed out); redirects are followed with the cookie dropped on another
    // origin. The whole download races the download time limit. Fails with "файл удалён"
    // (404), "ошибка {status}" (any other status outside 200-299, a 401 signing no one out) or
    // the site's network texts. Cancellable by cancelling the awaiting task.
    boost::asio::awaitable<Result<void>> download_site_file(host::App& app, std::string link,
                                                            FileChunkSink sink) const;

private:
    Url site_;
    std::string site_text_;
    std::string user_agent_;
    std::shared_ptr<const http::HttpClient> client_;
    std::chrono::milliseconds request_limit_;
    std::shared_ptr<EventStreams> event_streams_;
};

// The headers of a site request, in order: Accept; Origin unless the method is exactly "GET"
// or "HEAD"; the session cookie when a token is given and it makes a valid header value (the
// cookie is marked sensitive, so it never reaches a log).
http::HeaderMap api_headers(const Url& site, std::string_view method, const std::optional<std::string>& token);

// The text of a site answer of status 400 or more: its JSON `error` text, else
// "сайт ответил ошибкой {status}".
std::string site_error(const OrderedJson& data, std::uint16_t status);

// The error of a site answer past `site_answer_cap_bytes`: "ответ сайта больше 32 МБ".
Error site_answer_over_cap();

// A transport failure in the site's words: "сайт не ответил вовремя" for a time-out, then
// "нет связи с сайтом" for a connection failure, else "ошибка связи: {cause}".
std::string site_network_error(const http::Failure& failure);

// "Kavra-Desktop/{version} ({platform})".
std::string user_agent(std::string_view version);

}  // namespace kavra::site
