#pragma once

// A stand-in tray host for the tray tests: a StatusNotifierWatcher on a private bus that
// records the items registering with it (served by a thread of its own), and a host's view of
// an item (its properties, its D-Bus menu, clicks and activations) over a connection of the
// test's own.

#include <gio/gio.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_bus_service.hpp"

namespace kavra::test {

// An item as a host knows it: the bus name that serves it and its object path.
struct NotifierItem {
    std::string bus_name;
    std::string path;
};

class FakeStatusNotifierWatcher {
public:
    explicit FakeStatusNotifierWatcher(std::string address)
        : service_(std::move(address), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", watcher_xml,
                   [this](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                       if (method == "RegisterStatusNotifierItem")
                           register_item(parameters, invocation);
                       g_dbus_method_invocation_return_value(invocation, nullptr);
                   },
                   [this](const std::string& property) { return property_value(property); })
    {
    }

    // The watcher's name is owned and its object registered.
    bool ready() const { return service_.ready(); }

    std::vector<NotifierItem> items() const
    {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    static constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

    void register_item(GVariant* parameters, GDBusMethodInvocation* invocation)
    {
        const char* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An item names either its object path (served by the caller) or a bus name.
        NotifierItem item = service[0] == '/'
                                ? NotifierItem{g_dbus_method_invocation_get_sender(invocation), service}
                                : NotifierItem{service, "/StatusNotifierItem"};
        {
            std::lock_guard lock(mutex_);
            items_.push_back(item);
        }
        std::string registered = item.bus_name + item.path;
        g_dbus_connection_emit_signal(g_dbus_method_invocation_get_connection(invocation), nullptr,
                                      "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", registered.c_str()), nullptr);
    }

    GVariant* property_value(const std::string& name) const
    {
        if (name == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion")
            return g_variant_new_int32(0);
        GVariantBuilder names;
        g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
        for (const auto& item : items())
            g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
        return g_variant_builder_end(&names);
    }

    mutable std::mutex mutex_;
    std::vector<NotifierItem> items_;
    FakeBusService service_;  // last: its thread calls back into the members above
};

// One entry of an item's menu as the host reads it; absent properties hold their defaults.
struct TrayMenuEntry {
    int id = 0;
    std::string type = "standard";
    std::string label;
    bool visible = true;
    bool enabled = true;
    std::string toggle_type;
    int toggle_state = -1;
    bool has_shortcut = false;
};

// What a host sees of one item and does with it. Calls go out asynchronously and the caller's
// thread-default main context runs until the answer (bounded by the call's limit), so the item
// may be served by the calling thread itself.
class TrayHostView {
public:
    TrayHostView(const std::string& address, NotifierItem item) : item_(std::move(item))
    {
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    ~TrayHostView()
    {
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }
    TrayHostView(const TrayHostView&) = delete;
    TrayHostView& operator=(const TrayHostView&) = delete;

    // A string (or object path) property of the item; empty when it cannot be read.
    std::string item_property(const char* name)
    {
        GVariant* reply = call(item_.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        std::string value;
        if (reply) {
            GVariant* inner = nullptr;
            g_variant_get(reply, "(v)", &inner);
            if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
                g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH))
                value = g_variant_get_string(inner, nullptr);
            g_variant_unref(inner);
            g_variant_unref(reply);
        }
        return value;
    }

    // The top level of the item's menu in order; nullopt when the menu cannot be read.
    std::optional<std::vector<TrayMenuEntry>> menu()
    {
        std::string path = menu_path();
        if (path.empty())
            return std::nullopt;
        GVariant* reply = call(path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply)
            return std::nullopt;
        guint32 revision = 0;
        GVariant* root = nullptr;
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
        std::vector<TrayMenuEntry> entries;
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            entries.push_back(entry_of(child));
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(reply);
        return entries;
    }

    // The visible entries only, as a host shows them.
    std::vector<TrayMenuEntry> visible_menu()
    {
        std::vector<TrayMenuEntry> shown;
        for (auto& entry : menu().value_or(std::vector<TrayMenuEntry>{})) {
            if (entry.visible)
                shown.push_back(entry);
        }
        return shown;
    }

    // The id of the visible entry with this label; -1 when there is none.
    int id_of(const std::string& label)
    {
        for (const auto& entry : visible_menu()) {
            if (entry.label == label)
                return entry.id;
        }
        return -1;
    }

    // A click on a menu entry, as a host sends it.
    bool click(int id)
    {
        std::string path = menu_path();
        GVariant* reply = path.empty() ? nullptr
                                       : call(path.c_str(), "com.canonical.dbusmenu", "Event",
                                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (reply)
            g_variant_unref(reply);
        return reply != nullptr;
    }

    // The icon's secondary activation (a middle click in most hosts).
    bool secondary_activate()
    {
        GVariant* reply =
            call(item_.path.c_str(), "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0));
        if (reply)
            g_variant_unref(reply);
        return reply != nullptr;
    }

private:
    static TrayMenuEntry entry_of(GVariant* node)
    {
        TrayMenuEntry entry;
        GVariant* properties = nullptr;
        g_variant_get(node, "(i@a{sv}av)", &entry.id, &properties, nullptr);
        GVariantIter iter;
        g_variant_iter_init(&iter, properties);
        const char* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            std::string name = key;
            if (name == "type")
                entry.type = g_variant_get_string(value, nullptr);
            else if (name == "label")
                entry.label = g_variant_get_string(value, nullptr);
            else if (name == "visible")
                entry.visible = g_variant_get_boolean(value);
            else if (name == "enabled")
                entry.enabled = g_variant_get_boolean(value);
            else if (name == "toggle-type")
                entry.toggle_type = g_variant_get_string(value, nullptr);
            else if (name == "toggle-state")
                entry.toggle_state = g_variant_get_int32(value);
            else if (name == "shortcut")
                entry.has_shortcut = true;
            g_variant_unref(value);
        }
        g_variant_unref(properties);
        return entry;
    }

    std::string menu_path()
    {
        if (menu_path_.empty())
            menu_path_ = item_property("Menu");
        return menu_path_;
    }

    GVariant* call(const char* path, const char* interface, const char* method, GVariant* parameters)
    {
        if (!bus_) {
            g_variant_unref(g_variant_ref_sink(parameters));
            return nullptr;
        }
        struct Pending {
            bool done = false;
            GVariant* reply = nullptr;
        } pending;
        g_dbus_connection_call(
            bus_, item_.bus_name.c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
            call_limit_ms, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* waiting = static_cast<Pending*>(data);
                waiting->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                waiting->done = true;
            },
            &pending);
        GMainContext* context = g_main_context_get_thread_default();
        while (!pending.done)
            g_main_context_iteration(context, TRUE);
        return pending.reply;
    }

    static constexpr int call_limit_ms = 20000;

    NotifierItem item_;
    GDBusConnection* bus_ = nullptr;
    std::string menu_path_;
};

}  // namespace kavra::test
