#include <gio/gio.h>

#include "platform/opener.hpp"

namespace kavra::platform {

namespace {

// GIO picks the handler from the desktop's MIME associations and starts it with an argv,
// so the address never passes through a shell.
class GioOpener final : public Opener {
public:
    Result<void> open_uri(const std::string& uri) override
    {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
            return {};
        std::string text = error ? error->message : "нет программы для этого адреса";
        if (error)
            g_error_free(error);
        return Error(text);
    }
};

}  // namespace

std::unique_ptr<Opener> make_opener() { return std::make_unique<GioOpener>(); }

}  // namespace kavra::platform
