/*
 * Follows the desktop's colour scheme over a private D-Bus connection, without blocking on the
 * portal's answers. `PortalWatcher` starts connecting; `on_bus` then subscribes to changes and
 * asks for the current value, and both the answer and later signals end in `State::report`.
 * `State` is counted by hand: the watcher holds one reference and each pending call another, so a
 * late callback still finds it alive. The counter is a plain int, so the watcher must be destroyed
 * on the thread whose main context runs the callbacks.
 */
#include "platform/linux/color_scheme.hpp"

#include <gio/gio.h>

#include <cstring>

namespace kavra::platform::linux_shell {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";
constexpr const char* key = "color-scheme";

// The portal's value, unwrapping the extra variant layers older portals' Read puts around it.
ColorScheme scheme_of(GVariant* value)
{
    // Taking a reference first lets the loop release `inner` the same way on each pass, while the
    // caller keeps its own. For a variant holding a variant holding uint32 1, two passes reach the
    // number and give dark; 0, 3 or a value of another type gives none.
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    ColorScheme scheme = ColorScheme::none;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        guint32 number = g_variant_get_uint32(inner);
        scheme = number == 1 ? ColorScheme::dark : number == 2 ? ColorScheme::light : ColorScheme::none;
    }
    g_variant_unref(inner);
    return scheme;
}

// The callbacks of GIO outlive nothing: each asynchronous step holds a reference to `State`,
// and destroying the watcher only clears `changed` and cancels what is in flight.
struct State {
    std::function<void(ColorScheme)> changed;
    ColorScheme current = ColorScheme::none;
    GCancellable* cancel = g_cancellable_new();
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    int refs = 1;

    // `current` is stored before the callback, so a callback that asks the watcher sees the new
    // value. Equal values are not filtered out: a repeated signal calls `changed` again.
    void report(ColorScheme scheme)
    {
        current = scheme;
        if (changed)
            changed(scheme);
    }
};

State* ref(State* state)
{
    ++state->refs;
    return state;
}

// The last release undoes what `on_bus` set up. The subscription must go before the memory,
// because the signal handler holds a bare pointer to this state. Without a connection there is
// only the cancellable to drop.
void unref(State* state)
{
    if (--state->refs > 0)
        return;
    if (state->bus) {
        if (state->subscription)
            g_dbus_connection_signal_unsubscribe(state->bus, state->subscription);
        g_dbus_connection_close(state->bus, nullptr, nullptr, nullptr);
        g_object_unref(state->bus);
    }
    g_object_unref(state->cancel);
    delete state;
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                        gpointer data)
{
    auto* state = static_cast<State*>(data);
    // `g_variant_get` needs a matching type, so a signal of another shape is dropped before
    // unpacking.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
        return;
    const char* name_space = nullptr;
    const char* name = nullptr;
    GVariant* value = nullptr;
    // The `&s` strings point into `parameters` and are not freed; `value` is a new reference,
    // released below.
    g_variant_get(parameters, "(&s&sv)", &name_space, &name, &value);
    // The subscription filters by namespace alone, so changes to other keys of that namespace
    // arrive here too.
    if (std::strcmp(name_space, appearance) == 0 && std::strcmp(name, key) == 0)
        state->report(scheme_of(value));
    g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer data);

void read(State* state, const char* method)
{
    // The call gives up after 5000 ms. The reference taken here belongs to the callback, and
    // `on_read_step` releases it.
    g_dbus_connection_call(state->bus, portal_name, portal_path, settings_interface, method,
                           g_variant_new("(ss)", appearance, key), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, state->cancel,
                           on_read, ref(state));
}

// ReadOne first; portals older than version 2 have only Read.
struct ReadStep {
    State* state;
    bool legacy;
};

// Handles the answer to either method and consumes one reference to the state. A value is
// reported; a cancelled call reports nothing, since the watcher is gone.
void on_read_step(GObject* source, GAsyncResult* result, ReadStep step)
{
    State* state = step.state;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        state->report(scheme_of(value));
        g_variant_unref(value);
        g_variant_unref(reply);
    } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        // Only an unknown method leads to a second try, and `legacy` keeps that try from leading
        // to a third. Other failures, such as a timeout or an absent portal, report none, so the
        // owner still gets a first value.
        if (!step.legacy && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
            g_dbus_connection_call(state->bus, portal_name, portal_path, settings_interface, "Read",
                                   g_variant_new("(ss)", appearance, key), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                                   5000, state->cancel,
                                   [](GObject* s, GAsyncResult* r, gpointer d) {
                                       on_read_step(s, r, ReadStep{static_cast<State*>(d), true});
                                   },
                                   ref(state));
        } else {
            state->report(ColorScheme::none);
        }
    }
    if (error)
        g_error_free(error);
    // Drops this step's reference; a retry has already taken its own, so the state survives until
    // that one answers.
    unref(state);
}

void on_read(GObject* source, GAsyncResult* result, gpointer data)
{
    on_read_step(source, result, ReadStep{static_cast<State*>(data), false});
}

void on_bus(GObject*, GAsyncResult* result, gpointer data)
{
    auto* state = static_cast<State*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    if (!bus) {
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            state->report(ColorScheme::none);
        g_error_free(error);
        unref(state);
        return;
    }
    // The watcher may have been destroyed while the connection was being made. `state->bus` is
    // still null here, so the new connection is released directly and nothing is subscribed.
    if (g_cancellable_is_cancelled(state->cancel)) {
        g_object_unref(bus);
        unref(state);
        return;
    }
    state->bus = bus;
    // Subscribing before the read means a change made between the two is not missed. The state is
    // passed without a reference; the destructor or the last `unref` ends the subscription before
    // it is freed.
    state->subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, settings_interface, "SettingChanged", portal_path, appearance, G_DBUS_SIGNAL_FLAGS_NONE,
        on_setting_changed, state, nullptr);
    read(state, "ReadOne");
    unref(state);
}

class PortalWatcher final : public ColorSchemeWatcher {
public:
    explicit PortalWatcher(std::function<void(ColorScheme)> changed) : state_(new State)
    {
        state_->changed = std::move(changed);
        // A connection of its own rather than the shared one: it reads the session bus's
        // address when the watch starts, and closing it touches nobody else.
        GError* error = nullptr;
        // Without an address no call is started: the watcher keeps the only reference, `changed`
        // never runs and `current` stays none.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) {
            g_error_free(error);
            state_->current = ColorScheme::none;
            return;
        }
        // The message-bus flag makes GDBus register with the bus daemon, which must happen before
        // other calls are accepted.
        g_dbus_connection_new_for_address(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, state_->cancel, on_bus, ref(state_));
        g_free(address);
    }
    ~PortalWatcher() override
    {
        // Cleared before cancelling, so callbacks still to come find nobody to call. They run
        // later with a cancelled error and give back their references; the last one frees the
        // state.
        state_->changed = nullptr;
        g_cancellable_cancel(state_->cancel);
        if (state_->bus && state_->subscription) {
            g_dbus_connection_signal_unsubscribe(state_->bus, state_->subscription);
            // Zeroed so that the final `unref` does not unsubscribe the same id again.
            state_->subscription = 0;
        }
        unref(state_);
    }
    ColorScheme current() const override { return state_->current; }

private:
    State* state_;
};

}  // namespace

std::unique_ptr<ColorSchemeWatcher> watch_color_scheme(std::function<void(ColorScheme)> changed)
{
    return std::make_unique<PortalWatcher>(std::move(changed));
}

}  // namespace kavra::platform::linux_shell
