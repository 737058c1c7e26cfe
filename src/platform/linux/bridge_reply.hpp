#pragma once

// The answer to one bridge call, given from any thread and handed to WebKit on the main
// thread. Private to the desktop layer.

#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/desktop_shell.hpp"

namespace kavra::platform::linux_shell {

class GtkShell;

class SchemeReply final : public BridgeReply {
public:
    SchemeReply(std::weak_ptr<GtkShell> shell, WebKitURISchemeRequest* request)
        : shell_(std::move(shell)), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)))
    {
    }
    ~SchemeReply() override;
    void resolve_text(std::string json_text) override { answer(200, std::move(json_text), "application/json"); }
    void reject(const std::string& message) override { answer(400, message, "text/plain; charset=utf-8"); }

private:
    void answer(int status, std::string body, const char* mime);

    std::weak_ptr<GtkShell> shell_;
    WebKitURISchemeRequest* request_;
    std::mutex mutex_;
    bool answered_ = false;
};

}  // namespace kavra::platform::linux_shell
