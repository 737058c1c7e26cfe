// The command bridge: page calls arrive as POSTs to the IPC scheme; only the app's own pages
// in its two windows may make them.

#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/url_encoding.hpp"
#include "platform/linux/bridge_reply.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/page_messages.hpp"
#include "platform/linux/scheme_response.hpp"

namespace kavra::platform::linux_shell {

namespace {

// A path that starts with this is a window operation, handled below; other paths go to the host as
// command names.
constexpr std::string_view window_ops_prefix = "__window/";

}  // namespace

// Checks run from cheapest to final dispatch: caller, then verb, then path. A refusal, a preflight
// or a window operation is answered before this returns; a command is answered later through
// `call.reply`.
void GtkShell::on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self)
{
    auto* shell = static_cast<GtkShell*>(self);
    // The only pages that may call: app pages of the program's own two windows. The origin
    // alone is not enough: a blob: document an app page opened in its window carries it too.
    auto origin = header(request, "Origin");
    auto window = shell->window_of(webkit_uri_scheme_request_get_web_view(request));
    bool trusted = origin && *origin == app_origin && window &&
                   (window->label() == "main" || window->label() == "quick") && window->shows_app_page();
    // This stands before the OPTIONS branch, so a foreign page does not get preflight approval
    // either.
    if (!trusted) {
        refuse(request, 403, "вызов не из окна приложения");
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    std::string_view verb = method ? method : "GET";
    if (verb == "OPTIONS") {
        // The app's origin differs from the IPC scheme, so the browser asks first when a call
        // carries `x-name` or `x-mime`. A header missing from this list would keep the POST from
        // being sent; the answer may be cached for 600 seconds.
        finish_bytes(request, 204,
                     {{"Access-Control-Allow-Origin", std::string(app_origin)},
                      {"Access-Control-Allow-Methods", "POST"},
                      {"Access-Control-Allow-Headers", "content-type, x-name, x-mime"},
                      {"Access-Control-Max-Age", "600"},
                      {"Content-Type", "text/plain"}},
                     "");
        return;
    }
    if (verb != "POST") {
        refuse(request, 405, "ожидался POST");
        return;
    }
    // A null path becomes an empty command, and one leading slash is dropped: "/__window/x" gives
    // "__window/x", hence operation "x" below.
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = percent_decode(raw_path && raw_path[0] == '/' ? raw_path + 1 : (raw_path ? raw_path : ""));
    std::string body = read_body(request);

    if (path.starts_with(window_ops_prefix)) {
        auto args = parse_json(body);
        // A body that does not parse, or is not an object, becomes an empty object, so `window_op`
        // always receives an object.
        window->window_op(std::string_view(path).substr(window_ops_prefix.size()),
                          args && args->is_object() ? *args : Json::object());
        finish_bytes(request, 200,
                     {{"Access-Control-Allow-Origin", std::string(app_origin)}, {"Content-Type", "application/json"}},
                     "null");
        return;
    }

    BridgeRequest call;
    call.command = path;
    call.window = window->label();
    call.body = std::move(body);
    // A prefix test, because parameters may follow the media type.
    auto type = header(request, "Content-Type");
    call.raw = type && type->starts_with("application/octet-stream");
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value)) {
            // HTTP header names ignore case, so they are stored in lower case for lookup; if a
            // name repeats, the last value wins.
            std::string lower = name;
            for (auto& c : lower)
                c = static_cast<char>(g_ascii_tolower(c));
            call.headers[lower] = value;
        }
    }
    // The page load is sampled now, as the call arrives, not when its answer is ready.
    call.page = std::make_shared<PageOfView>(shell->weak_from_this(), window, window->page_load());
    // The reply takes its own reference to the request, which therefore outlives this handler, but
    // holds the shell only weakly.
    call.reply = std::make_shared<SchemeReply>(shell->weak_from_this(), request);
    shell->host_->call(std::move(call));
}

}  // namespace kavra::platform::linux_shell
