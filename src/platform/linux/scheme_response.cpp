/*
 * Answers WebKit's custom-scheme requests and reads what came with them. Refusals pass from refuse
 * through finish_bytes to finish, which builds the response and completes the request; a ready
 * stream can enter at finish directly. No state is kept between calls.
 */
#include "platform/linux/scheme_response.hpp"

namespace kavra::platform::linux_shell {

namespace {

HeaderList cors_text_headers()
{
    // The allowed origin lets the app page read a refusal across schemes, and no-store keeps a
    // refusal from being replayed for a later request.
    return {{"Access-Control-Allow-Origin", std::string(app_origin)},
            {"Content-Type", "text/plain; charset=utf-8"},
            {"Cache-Control", "no-store"}};
}

}  // namespace

void finish(WebKitURISchemeRequest* request, int status, const HeaderList& headers, GInputStream* stream, gint64 length)
{
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) {
        // Matched without regard to case, as header names are. WebKit takes the type through its
        // own setter, separate from the header list.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    }
    // The response takes ownership of soup_headers here, so only the response is released below.
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, HeaderList headers, const std::string& body)
{
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes, which are a copy of the body, so the
    // caller's string may go away once this returns.
    g_bytes_unref(bytes);
    finish(request, status, headers, stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
}

void refuse(WebKitURISchemeRequest* request, int status, const std::string& text)
{
    finish_bytes(request, status, cors_text_headers(), text);
}

std::optional<std::string> header(WebKitURISchemeRequest* request, const char* name)
{
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!headers)
        return std::nullopt;
    const char* value = soup_message_headers_get_one(headers, name);
    // An absent header gives nullopt, while one sent empty gives an empty string.
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// Reads a request body. WebKit hands it over as an in-memory stream, so reading on the main
// thread does not wait on the page.
std::string read_body(WebKitURISchemeRequest* request)
{
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream)
        return body;
    char buffer[64 * 1024];
    for (;;) {
        gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (got <= 0)
            break;
        body.append(buffer, static_cast<std::size_t>(got));
    }
    // The request hands over its body stream with a reference that is ours to drop.
    g_object_unref(stream);
    return body;
}

}  // namespace kavra::platform::linux_shell
