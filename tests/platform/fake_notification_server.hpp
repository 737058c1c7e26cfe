/*
 * Answers GetCapabilities, turns each Notify call into a ReceivedNotice and can play a click on a
 * toast. Calls arrive on the thread of the FakeBusService member, while the test reads the record
 * from its own thread, so mutex_ guards it. A test checks ready(), lets the code under test send,
 * waits with wait_for and then looks at received() or calls click().
 */
#pragma once

// A recording org.freedesktop.Notifications server on a private bus, for the tests of the
// desktop notices.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake_bus_service.hpp"

namespace kavra::test {

// What the notification server received in one Notify call.
struct ReceivedNotice {
    std::string app_name;
    std::string summary;
    std::string body;
    // Only hints whose value is a string, by hint name.
    std::map<std::string, std::string> text_hints;
    // Empty when the hint was absent or not a boolean, which keeps "not sent" apart from an
    // explicit false.
    std::optional<bool> suppress_sound;
    // The flat list as sent, in which action keys and their labels alternate.
    std::vector<std::string> actions;
};

// A recording org.freedesktop.Notifications server. `answers` false: Notify calls are kept
// unanswered, as a hung server keeps them.
class FakeNotificationServer {
public:
    FakeNotificationServer(const std::string& address, bool body_markup, bool answers = true)
        : body_markup_(body_markup), answers_(answers),
          service_(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", notifications_xml,
                   [this](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                       on_call(method, parameters, invocation);
                   })
    {
    }

    bool ready() const { return service_.ready(); }

    std::vector<ReceivedNotice> received()
    {
        std::lock_guard held(mutex_);
        return received_;
    }

    // Waits (bounded) until `count` toasts arrived.
    bool wait_for(std::size_t count)
    {
        // `count` is the total since the server started, not the number of new toasts, so a call
        // returns at once if enough have already arrived.
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= count; });
    }

    // Plays the user's click on toast `id` (every toast here gets the id 1): the action's
    // signal, then the toast's closing, as a service does.
    void click(guint32 id, const std::string& action)
    {
        // Both signals are queued to the service's thread in this order; click may return before
        // they go out.
        service_.emit_signal("org.freedesktop.Notifications", "ActionInvoked",
                             g_variant_new("(us)", id, action.c_str()));
        service_.emit_signal("org.freedesktop.Notifications", "NotificationClosed", g_variant_new("(uu)", id, 2u));
    }

private:
    void on_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation)
    {
        // Anything else is taken for Notify, the only other method in the interface's description.
        if (method == "GetCapabilities") {
            const gchar* with_markup[] = {"body", "body-markup", "actions", nullptr};
            const gchar* without_markup[] = {"body", "actions", nullptr};
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(^as)", body_markup_ ? with_markup : without_markup));
            return;
        }
        ReceivedNotice toast;
        const gchar *app_name, *icon, *summary, *body;
        guint32 replaces = 0;
        gint32 expire = 0;
        GVariantIter *actions, *hints;
        // The & strings point into `parameters` and are copied into the toast below; the two
        // iterators are allocated here and must be freed.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions,
                      &hints, &expire);
        toast.app_name = app_name;
        toast.summary = summary;
        toast.body = body;
        const gchar* key;
        GVariant* value;
        // Each step hands over a new reference to `value`, released at the end of the body, while
        // `key` is only borrowed.
        while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                toast.text_hints[key] = g_variant_get_string(value, nullptr);
            else if (g_strcmp0(key, "suppress-sound") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
                toast.suppress_sound = g_variant_get_boolean(value);
            g_variant_unref(value);
        }
        const gchar* action;
        while (g_variant_iter_next(actions, "&s", &action))
            toast.actions.push_back(action);
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        {
            std::lock_guard held(mutex_);
            // Recorded before the reply goes out, so once the sender's Notify call has returned,
            // its toast is already in received().
            received_.push_back(std::move(toast));
        }
        arrived_.notify_all();
        if (answers_)
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        else
            service_.hold(invocation);
    }

    bool body_markup_;
    bool answers_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<ReceivedNotice> received_;
    // Declared last because its thread may call on_call as soon as it starts: the members above
    // exist by then, and they outlast the thread, which is joined first on destruction.
    FakeBusService service_;
};

}  // namespace kavra::test
