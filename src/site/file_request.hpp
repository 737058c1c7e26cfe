#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/http/multi_driver.hpp"
#include "core/http/redirect.hpp"
#include "core/http/response.hpp"
#include "core/result.hpp"

namespace kavra::http {
class HttpClient;
}

namespace kavra::site {

// An answer to a file request after its redirects: the final head and the body still to read.
struct FileAnswer {
    http::ResponseHead head;
    http::Exchange body;
};

// Sends `request` through `client` and follows its redirects under `http::follow_redirect`: at
// most ten, never from https to http, credentials dropped on another origin. A redirect
// without a Location is the answer. Fails with the text of `site_network_error` when no answer
// comes, or with the redirect rule's own text. Cancellable as the client's requests are.
boost::asio::awaitable<Result<FileAnswer>> request_file(const http::HttpClient& client, http::RedirectRequest request);

// The error for a body that broke off: the text of `site_network_error`, timed out or failed.
Error body_failure(const http::Failure& failure);

}  // namespace kavra::site
