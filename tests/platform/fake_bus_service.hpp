#pragma once

// A stand-in D-Bus service on a private bus, served by a thread of its own, so code under
// test may make blocking calls to it from any thread. It owns one well-known name and one
// object; each method call goes to the test's handler on the service thread. A handler that
// keeps an invocation (to answer late or never) hands it to `hold`; held calls get an error
// when the service ends.

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavra::test {

class FakeBusService {
public:
    // Runs on the service's thread; the invocation gives the caller and the connection too.
    using Handler = std::function<void(const std::string& method, GVariant* parameters, GDBusMethodInvocation*)>;
    // A property's value (a new, floating reference), or null for an unknown one.
    using PropertyHandler = std::function<GVariant*(const std::string& property)>;

    FakeBusService(std::string address, std::string name, std::string path, std::string interface_xml, Handler handler,
                   PropertyHandler properties = nullptr)
        : address_(std::move(address)), name_(std::move(name)), path_(std::move(path)), xml_(std::move(interface_xml)),
          handler_(std::move(handler)), properties_(std::move(properties))
    {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        started_.wait(lock, [this] { return started_flag_; });
    }

    ~FakeBusService()
    {
        g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    // The name is owned and the object registered.
    bool ready() const { return ready_; }

    // Emits a signal of `interface` from the service's object to every listener. Any thread;
    // it goes out on the service's thread.
    void emit_signal(const std::string& interface, const std::string& signal, GVariant* parameters)
    {
        struct Emit {
            FakeBusService* self;
            std::string interface;
            std::string signal;
            GVariant* parameters;
        };
        auto* emit = new Emit{this, interface, signal, g_variant_ref_sink(parameters)};
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                auto* emit = static_cast<Emit*>(data);
                if (emit->self->bus_)
                    g_dbus_connection_emit_signal(emit->self->bus_, nullptr, emit->self->path_.c_str(),
                                                  emit->interface.c_str(), emit->signal.c_str(), emit->parameters,
                                                  nullptr);
                g_variant_unref(emit->parameters);
                delete emit;
                return G_SOURCE_REMOVE;
            },
            emit);
    }

    // Service thread only: keeps the call unanswered (the service owns it from then on).
    void hold(GDBusMethodInvocation* invocation) { held_.push_back(invocation); }

private:
    void serve()
    {
        g_main_context_push_thread_default(context_);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        guint object = 0;
        if (bus) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
            static const GDBusInterfaceVTable vtable{on_call, on_get_property, nullptr, {}};
            if (node) {
                object = g_dbus_connection_register_object(bus, path_.c_str(), node->interfaces[0], &vtable, this,
                                                           nullptr, nullptr);
                g_dbus_node_info_unref(node);
            }
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name_.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            guint32 owner = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &owner);
                g_variant_unref(reply);
            }
            ready_ = object != 0 && owner == 1 /* PRIMARY_OWNER */;
        }
        bus_ = bus;
        {
            std::lock_guard lock(mutex_);
            started_flag_ = true;
        }
        started_.notify_all();
        g_main_loop_run(loop_);
        for (auto* invocation : held_)
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "service ended");
        held_.clear();
        bus_ = nullptr;
        if (bus) {
            if (object)
                g_dbus_connection_unregister_object(bus, object);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        // Let the last replies and the close go out before the context goes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        static_cast<FakeBusService*>(data)->handler_(method, parameters, invocation);
    }

    static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                     GError** error, gpointer data)
    {
        auto* service = static_cast<FakeBusService*>(data);
        GVariant* value = service->properties_ ? service->properties_(name) : nullptr;
        if (!value)
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return value;
    }

    std::string address_;
    std::string name_;
    std::string path_;
    std::string xml_;
    Handler handler_;
    PropertyHandler properties_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable started_;
    bool started_flag_ = false;
    bool ready_ = false;
    std::vector<GDBusMethodInvocation*> held_;
    GDBusConnection* bus_ = nullptr;  // service thread only
};

// The part of the desktop's notification service that the program calls.
inline constexpr const char* notifications_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace kavra::test
