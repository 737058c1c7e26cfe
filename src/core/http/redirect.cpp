#include "core/http/redirect.hpp"

namespace kavra::http {

bool is_redirect_status(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<RedirectRequest> follow_redirect(const RedirectRequest& sent, long status, std::string_view location,
                                        int followed)
{
    if (followed >= max_redirects)
        return Error(ErrorCode::failed, "слишком много перенаправлений");
    auto target = Url::parse(location, sent.url);
    if (!target || (target->scheme() != "http" && target->scheme() != "https"))
        return Error(ErrorCode::failed, "перенаправление на неверный адрес");
    if (sent.url.scheme() == "https" && target->scheme() == "http")
        return Error(ErrorCode::failed, "перенаправление с https на http запрещено");

    RedirectRequest next = sent;
    next.url = std::move(*target);
    const bool to_get = ((status == 301 || status == 302) && sent.method == "POST")
        || (status == 303 && sent.method != "GET" && sent.method != "HEAD");
    if (to_get) {
        next.method = "GET";
        next.body.reset();
        // The body is gone, so the headers that describe it go too.
        for (auto name : {"Content-Type", "Content-Length", "Content-Encoding", "Content-Language", "Content-Location"})
            next.headers.erase(name);
    }
    if (!same_origin(sent.url, next.url)) {
        // A provider's own credential header (a session token under any name) is marked
        // sensitive where it is set; the three fixed names go even when unmarked.
        HeaderMap kept;
        for (const auto& header : next.headers.entries()) {
            const bool credential = header.value.sensitive || header_name_equals(header.name, "Authorization")
                || header_name_equals(header.name, "x-api-key") || header_name_equals(header.name, "Cookie");
            if (!credential)
                kept.set(header.name, header.value);
        }
        next.headers = std::move(kept);
    }
    return next;
}

}  // namespace kavra::http
