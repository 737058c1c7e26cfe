// The shell's URI schemes: the app's pages, the command bridge and stored attachments, all
// secure and CORS-enabled so the app page may call them.

#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/scheme_response.hpp"

namespace kavra::platform::linux_shell {

void GtkShell::register_schemes()
{
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    for (const char* scheme : {"kavra-app", "kavra-ipc", "kavra-asset"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context_, "kavra-app", on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, "kavra-ipc", on_ipc_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, "kavra-asset", on_asset_scheme, this, nullptr);
}

void GtkShell::on_app_scheme(WebKitURISchemeRequest* request, gpointer self)
{
    auto* shell = static_cast<GtkShell*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    SchemeAnswer answer = shell->host_->serve_page(uri ? uri : "");
    finish_bytes(request, answer.status, answer.headers, answer.body);
}

}  // namespace kavra::platform::linux_shell
