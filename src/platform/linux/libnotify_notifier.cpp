// Desktop notifications through the freedesktop notification service.
//
// libnotify names the application, but its own show call waits on a process-wide proxy with
// D-Bus's 25-second default and cannot be bounded, so the Notify call itself goes over a
// GDBus connection of this notifier with the caller's bound. GDBus connections are safe to
// call from several threads; only the connection and the cached capability sit behind a lock.

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "platform/notifier.hpp"

namespace kavra::platform {

namespace {

constexpr const char* app_name = "Кавра";
constexpr const char* desktop_entry = "app.kavra.desktop";
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* sound_name = "message-new-instant";

const char* registered_app_name()
{
    static std::once_flag once;
    std::call_once(once, [] { notify_init(app_name); });
    const char* name = notify_get_app_name();
    return name ? name : app_name;
}

Error facility_error(GError* error)
{
    std::string detail = "unknown error";
    if (error) {
        g_dbus_error_strip_remote_error(error);
        detail = error->message;
        g_error_free(error);
    }
    return Error(ErrorCode::failed, "не удалось показать уведомление: " + detail, detail);
}

class GdbusNotifier final : public Notifier {
public:
    explicit GdbusNotifier(std::chrono::milliseconds call_bound) : bound_ms_(static_cast<int>(call_bound.count())) {}

    ~GdbusNotifier() override
    {
        if (bus_)
            g_object_unref(bus_);
    }

    Result<void> show(const Toast& toast) override
    {
        GError* error = nullptr;
        GDBusConnection* bus = connection(&error);
        if (!bus)
            return facility_error(error);

        std::string body = toast.body.value_or("");
        // Bodies come from model output: on a server that reads markup, "<b>" must stay text.
        if (!body.empty()) {
            auto markup = body_markup(bus);
            if (!markup) {
                g_object_unref(bus);
                return std::move(markup).error();
            }
            if (*markup) {
                gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
                body = escaped;
                g_free(escaped);
            }
        }

        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry));
        if (toast.sound)
            g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(sound_name));
        else
            g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));

        GVariant* reply = g_dbus_connection_call_sync(
            bus, service, object_path, service, "Notify",
            g_variant_new("(susssasa{sv}i)", registered_app_name(), 0u, "", toast.title.c_str(), body.c_str(), nullptr,
                          &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, bound_ms_, nullptr, &error);
        g_object_unref(bus);
        if (!reply)
            return facility_error(error);
        g_variant_unref(reply);
        return {};
    }

private:
    // The notifier's own connection to the session bus, made on first use and again after the
    // bus closed it. Returns a new reference.
    GDBusConnection* connection(GError** error)
    {
        std::lock_guard held(mutex_);
        if (bus_ && g_dbus_connection_is_closed(bus_)) {
            g_object_unref(bus_);
            bus_ = nullptr;
            body_markup_known_ = false;
        }
        if (!bus_) {
            gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
            if (!address)
                return nullptr;
            bus_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, error);
            g_free(address);
            if (!bus_)
                return nullptr;
            // A closed bus must not take the process with it.
            g_dbus_connection_set_exit_on_close(bus_, FALSE);
        }
        return G_DBUS_CONNECTION(g_object_ref(bus_));
    }

    // Whether the server reads markup in bodies, asked once per connection. A server that does
    // not answer this fails the toast at once: its Notify would only wait out the bound again.
    Result<bool> body_markup(GDBusConnection* bus)
    {
        {
            std::lock_guard held(mutex_);
            if (body_markup_known_ && bus == bus_)
                return body_markup_;
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, service, object_path, service, "GetCapabilities", nullptr,
                                                      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, bound_ms_,
                                                      nullptr, &error);
        if (!reply)
            return facility_error(error);
        bool markup = false;
        GVariantIter* caps = nullptr;
        const gchar* cap = nullptr;
        g_variant_get(reply, "(as)", &caps);
        while (g_variant_iter_next(caps, "&s", &cap)) {
            if (g_strcmp0(cap, "body-markup") == 0)
                markup = true;
        }
        g_variant_iter_free(caps);
        g_variant_unref(reply);
        std::lock_guard held(mutex_);
        if (bus == bus_) {
            body_markup_ = markup;
            body_markup_known_ = true;
        }
        return markup;
    }

    const int bound_ms_;
    std::mutex mutex_;
    GDBusConnection* bus_ = nullptr;
    bool body_markup_known_ = false;
    bool body_markup_ = false;
};

}  // namespace

std::unique_ptr<Notifier> make_notifier(std::chrono::milliseconds call_bound)
{
    return std::make_unique<GdbusNotifier>(call_bound);
}

}  // namespace kavra::platform
