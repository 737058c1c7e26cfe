#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http/headers.hpp"
#include "core/result.hpp"
#include "core/url.hpp"

// How the HTTP layer follows a redirect. libcurl's own following is off, because it would send
// custom credential headers such as x-api-key on to another host; the driver calls this
// instead, once per redirect answer.
namespace kavra::http {

inline constexpr int max_redirects = 10;

// A request as it is sent, and as it is repeated after a redirect.
struct RedirectRequest {
    std::string method;
    Url url;
    HeaderMap headers;
    std::optional<std::string> body;
};

// 301, 302, 303, 307 and 308.
bool is_redirect_status(long status);

// The request to send after `sent` was answered with the redirect `status` and `location`
// (resolved against the sent URL); `followed` counts the redirects followed before this one.
// 307 and 308 repeat the method and the body; 301 and 302 turn a POST, and 303 anything but
// GET or HEAD, into a GET without a body (and without its content headers). When the origin
// changes (scheme, host or port), every header whose value is marked sensitive is dropped, and
// Authorization, x-api-key and Cookie whether marked or not. Refused:
// the 11th redirect ("слишком много перенаправлений"), https to http ("перенаправление с https
// на http запрещено"), and a location that is no http(s) URL ("перенаправление на неверный
// адрес").
Result<RedirectRequest> follow_redirect(const RedirectRequest& sent, long status, std::string_view location,
                                        int followed);

}  // namespace kavra::http
