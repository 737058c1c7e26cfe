/*
 * Sends a file request and walks its redirects one hop at a time, returning the final head
 * together with an exchange whose body is still unread. Each turn of the loop starts the current
 * request, waits for its first event, and either returns or replaces the request with the next
 * hop's.
 */
#include "site/file_request.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <variant>

#include "core/http/client.hpp"
#include "core/http/response.hpp"
#include "site/api.hpp"

namespace kavra::site {

namespace asio = boost::asio;

Error body_failure(const http::Failure& failure)
{
    return Error(failure.timeout ? ErrorCode::timed_out : ErrorCode::failed, site_network_error(failure));
}

asio::awaitable<Result<FileAnswer>> request_file(const http::HttpClient& client, http::RedirectRequest request)
{
    auto executor = co_await asio::this_coro::executor;
    // `followed` is the number of hops already taken, 0 at the first request; follow_redirect gets
    // it to apply its limit.
    for (int followed = 0;; ++followed) {
        // The request is not moved in, because follow_redirect still needs it to work out the next
        // hop.
        auto started = client.start(request, executor);
        if (!started)
            co_return Error(ErrorCode::failed, site_network_error(http::Failure{.cause = started.error().message}));
        http::Exchange exchange = std::move(*started);
        auto reading = exchange.next();
        http::BodyEvent event = co_await std::move(reading);
        if (auto* failure = std::get_if<http::Failure>(&event))
            co_return body_failure(*failure);
        auto* head = std::get_if<http::ResponseHead>(&event);
        if (!head)
            co_return Error(ErrorCode::failed, site_network_error(http::Failure{.cause = "no response head"}));
        const std::string* location = head->find("location");
        if (!http::is_redirect_status(head->status) || !location)
            co_return FileAnswer{std::move(*head), std::move(exchange)};
        // Files may be served from storage elsewhere: followed, the cookie dropped on another
        // origin and https never left for http.
        auto next = http::follow_redirect(request, head->status, *location, followed);
        if (!next)
            co_return std::move(next).error();
        request = std::move(*next);
    }
}

}  // namespace kavra::site
