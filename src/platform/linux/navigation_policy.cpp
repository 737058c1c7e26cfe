// What a web window lets load: its navigation policy, new-window requests and downloads that
// its pages start.

#include <string>

#include "platform/desktop_shell.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/gtk_web_window.hpp"

namespace kavra::platform::linux_shell {

// A navigation's policy decision does not say whether it is the main frame's, so http(s)
// addresses pass it (a frame's stay under the pages' own policy) and the main frame's are
// judged when its load starts (`judge_main_frame_load`), before any answer of the other host.
// Every other scheme is judged at once by the main-frame rule (mailto/tel go outside, file: is
// refused). Documents are judged again at their response: a redirected main frame by the
// main-frame rule, a frame's by the frame rule, which refuses the program's own schemes.
gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self)
{
    auto* window = static_cast<GtkWebWindow*>(self);
    WebHost& host = window->shell_.host();
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        host.new_window(uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string uri = raw ? raw : "";
        std::string lower = uri.substr(0, 8);
        for (auto& c : lower)
            c = static_cast<char>(g_ascii_tolower(c));
        bool web = lower.starts_with("http:") || lower.starts_with("https:");
        if (web || host.allow_main_frame(uri))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        std::string uri = raw ? raw : "";
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
            // A frame's document: a page of ours framed by anything never gets to run.
            if (host.allow_frame(uri))
                return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // A load stopped as it started has already been handed outside.
        if (uri == window->stopped_uri_ || !host.allow_main_frame(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            WebKitURIResponse* head = webkit_response_policy_decision_get_response(response);
            const char* name = webkit_uri_response_get_suggested_filename(head);
            if (host.download(uri, name ? name : ""))
                webkit_policy_decision_download(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

// The address WebKit shows while the main frame's load starts or follows a redirect is the
// one being loaded; an http(s) one that may not load here is stopped before its host answers
// (the host may hand it outside), so an unreachable host changes nothing.
void GtkWebWindow::judge_main_frame_load()
{
    const char* raw = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    std::string uri = raw ? raw : "";
    std::string lower = uri.substr(0, 8);
    for (auto& c : lower)
        c = static_cast<char>(g_ascii_tolower(c));
    stopped_uri_.clear();
    if (!lower.starts_with("http:") && !lower.starts_with("https:"))
        return;
    if (shell_.host().allow_main_frame(uri))
        return;
    stopped_uri_ = uri;
    webkit_web_view_stop_loading(view_);
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self)
{
    auto* window = static_cast<GtkWebWindow*>(self);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    window->shell_.host().new_window(uri ? uri : "");
    return nullptr;
}

}  // namespace kavra::platform::linux_shell
