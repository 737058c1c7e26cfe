#include <gio/gio.h>

#include <string>

#include "core/timing.hpp"
#include "platform/opener.hpp"

namespace kavra::platform {

namespace {

std::string take_error_text(GError* error, const char* fallback)
{
    std::string text = error ? error->message : fallback;
    if (error)
        g_error_free(error);
    return text;
}

// The file URI of an absolute path, as GLib writes it; empty when GLib refuses the path.
std::string file_uri_of(const std::string& path)
{
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr)
        return {};
    std::string text = uri;
    g_free(uri);
    return text;
}

// GIO picks the handler from the desktop's MIME associations and starts it with an argv,
// so the address never passes through a shell.
class GioOpener final : public Opener {
public:
    Result<void> open_uri(const std::string& uri) override
    {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
            return {};
        return Error(take_error_text(error, "нет программы для этого адреса"));
    }

    Result<void> reveal(const std::string& path) override
    {
        std::string uri = file_uri_of(path);
        if (uri.empty())
            return Error("не удалось показать " + path);
        if (show_in_file_manager(uri))
            return {};
        gchar* parent = g_path_get_dirname(path.c_str());
        std::string folder = parent;
        g_free(parent);
        return open_uri(file_uri_of(folder));
    }

private:
    // The desktop's file manager selects the item when it implements the freedesktop.org
    // FileManager1 interface; false when no such service answers in time.
    static bool show_in_file_manager(const std::string& uri)
    {
        // A connection of its own, closed after the call: the shared session-bus singleton
        // would end the process if the bus went away.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (address == nullptr)
            return false;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                              | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        if (bus == nullptr)
            return false;
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        const char* uris[] = {uri.c_str(), nullptr};
        const auto timeout_ms = static_cast<gint>(Timing::defaults().desktop_call.count());
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
            nullptr);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        if (reply == nullptr)
            return false;
        g_variant_unref(reply);
        return true;
    }
};

}  // namespace

std::unique_ptr<Opener> make_opener() { return std::make_unique<GioOpener>(); }

}  // namespace kavra::platform
