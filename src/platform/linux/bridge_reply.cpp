/*
 * Carries a bridge call's answer from whichever thread produces it to the main thread, where the
 * WebKit request is finished; the first answer wins, and destruction without one sends a 500.
 */
#include "platform/linux/bridge_reply.hpp"

#include <string>

#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/scheme_response.hpp"

namespace kavra::platform::linux_shell {

SchemeReply::~SchemeReply()
{
    // A call nobody answered still has to end on the page; GObject refs drop on the main
    // thread.
    auto shell = shell_.lock();
    // Copied out because the posted work runs after this object is gone.
    WebKitURISchemeRequest* request = request_;
    bool answered = answered_;
    if (!shell)
        return;
    shell->post([request, answered] {
        if (!answered)
            refuse(request, 500, "команда не ответила");
        g_object_unref(request);
    });
}

void SchemeReply::answer(int status, std::string body, const char* mime)
{
    {
        // Held just to claim the answer, so of two racing calls one posts and the other returns.
        std::lock_guard held(mutex_);
        if (answered_)
            return;
        answered_ = true;
    }
    auto shell = shell_.lock();
    if (!shell)
        return;
    WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    // `mime` is captured as a bare pointer, so its text must outlive the posted work.
    shell->post([request, status, body = std::move(body), mime] {
        finish_bytes(request, status,
                     {{"Access-Control-Allow-Origin", std::string(app_origin)},
                      {"Content-Type", mime},
                      {"Cache-Control", "no-store"}},
                     body);
        g_object_unref(request);
    });
}

}  // namespace kavra::platform::linux_shell
