// Desktop notifications through the freedesktop notification service.
//
// libnotify names the application, but its own show call waits on a process-wide proxy with
// D-Bus's 25-second default and cannot be bounded, so the Notify call itself goes over a
// GDBus connection of this notifier with the caller's bound.
//
// Nothing here blocks a caller: `show` hands the toast to the notifier's thread, which runs a
// GLib main loop of its own and only ever makes asynchronous D-Bus calls, each with the bound.
// The connection is made on a GLib worker thread (GDBus has no asynchronous way to look up the
// session bus's address and authenticate) under a cancellable that a timer cancels at the
// bound. The bus's Hello is sent by us as an ordinary call with the bound rather than by GDBus's
// own start-up, which would wait for it up to 25 seconds with no way to cancel.

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/notifier.hpp"

namespace kavra::platform {

namespace {

constexpr const char* app_name = "Кавра";
constexpr const char* desktop_entry = "app.kavra.desktop";
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* sound_name = "message-new-instant";
// Notify calls out at once; more wait in order. A bus refuses a connection more pending
// replies than its limit (a low one on a bus with dbus-daemon's built-in limits), and a hung
// service would otherwise collect one pending call per toast.
constexpr int notify_calls_out_max = 32;
// The toasts on screen whose click does something; a service that never reports a closed
// toast must not make the list grow without end, so the oldest go first.
constexpr std::size_t clickable_toasts_max = 64;
// Any signal of the service; the bus sends a connection only the signals it asked for.
constexpr const char* service_signals = "type='signal',interface='org.freedesktop.Notifications',"
                                        "path='/org/freedesktop/Notifications'";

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

// Worker thread of GLib: the session bus's address and an authenticated connection to it.
void open_connection(GTask* task, gpointer, gpointer, GCancellable* cancellable)
{
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    if (!address) {
        g_task_return_error(task, error);
        return;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                                                                  nullptr, cancellable, &error);
    g_free(address);
    if (!bus) {
        g_task_return_error(task, error);
        return;
    }
    g_task_return_pointer(task, bus, g_object_unref);
}

class GdbusNotifier final : public Notifier {
public:
    explicit GdbusNotifier(std::chrono::milliseconds call_bound)
        : bound_ms_(static_cast<int>(call_bound.count())), context_(g_main_context_new()),
          loop_(g_main_loop_new(context_, FALSE)), stop_(g_cancellable_new())
    {
        thread_ = std::thread([this] { serve(); });
    }

    ~GdbusNotifier() override
    {
        g_main_context_invoke(
            context_,
            [](gpointer self) -> gboolean {
                static_cast<GdbusNotifier*>(self)->stop();
                return G_SOURCE_REMOVE;
            },
            this);
        thread_.join();
        g_object_unref(stop_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    GdbusNotifier(const GdbusNotifier&) = delete;
    GdbusNotifier& operator=(const GdbusNotifier&) = delete;

    void show(const Toast& toast, Shown shown) override
    {
        auto* job = new Job{this, toast, std::move(shown)};
        // Always through an idle source, never run in place: a toast shown from an outcome
        // callback on the notifier's thread must not re-enter the work in progress.
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* job = static_cast<Job*>(data);
                job->owner->start(job);
                return G_SOURCE_REMOVE;
            },
            job, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
    }

private:
    struct Job {
        GdbusNotifier* owner;
        Toast toast;
        Shown shown;
    };

    // A call whose answer belongs to one connection; holds a reference so the pointer stays
    // unique while the call is out.
    struct BusCall {
        GdbusNotifier* owner;
        GDBusConnection* bus;
    };

    // Everything below runs on the notifier's thread.

    void serve()
    {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        drain();
        g_main_context_pop_thread_default(context_);
    }

    // Cancels every call that is out and lets their answers come back, so that no callback
    // is left holding this notifier. Bounded: a connection attempt stuck where cancelling does
    // not reach is left behind rather than holding up the program's exit.
    void drain()
    {
        bool overdue = false;
        GSource* timer = g_timeout_source_new(static_cast<guint>(bound_ms_));
        g_source_set_callback(
            timer,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &overdue, nullptr);
        g_source_attach(timer, context_);
        while (outstanding_ > 0 && !overdue)
            g_main_context_iteration(context_, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        if (bus_) {
            stop_listening();
            g_object_unref(bus_);
            bus_ = nullptr;
        }
    }

    void stop()
    {
        stopping_ = true;
        g_cancellable_cancel(stop_);
        if (connect_cancel_)
            g_cancellable_cancel(connect_cancel_);
        const Error stopped(ErrorCode::failed, "не удалось показать уведомление: notifier stopped",
                            "notifier stopped");
        fail_all(waiting_bus_, stopped);
        fail_all(waiting_call_, stopped);
        if (bus_) {
            ++outstanding_;
            g_dbus_connection_close(bus_, nullptr, on_closed, this);
        }
        g_main_loop_quit(loop_);
    }

    void start(Job* job)
    {
        if (stopping_) {
            finish(job, facility_error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "notifier stopped")));
            return;
        }
        if (bus_ && g_dbus_connection_is_closed(bus_)) {
            stop_listening();
            g_object_unref(bus_);
            bus_ = nullptr;
            body_markup_known_ = false;
        }
        if (!bus_) {
            waiting_bus_.push_back(job);
            connect();
            return;
        }
        // Bodies come from model output: on a server that reads markup, "<b>" must stay text.
        if (job->toast.body && !job->toast.body->empty() && !body_markup_known_) {
            waiting_markup_.push_back(job);
            ask_body_markup();
            return;
        }
        if (notify_out_ >= notify_calls_out_max) {
            waiting_call_.push_back(job);
            return;
        }
        send(job);
    }

    void connect()
    {
        if (connect_cancel_ || hello_out_)
            return;
        connect_cancel_ = g_cancellable_new();
        GTask* task = g_task_new(nullptr, connect_cancel_, on_connected, this);
        ++outstanding_;
        g_task_run_in_thread(task, open_connection);
        g_object_unref(task);
        connect_timer_ = g_timeout_source_new(static_cast<guint>(bound_ms_));
        g_source_set_callback(
            connect_timer_,
            [](gpointer cancellable) -> gboolean {
                g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
                return G_SOURCE_REMOVE;
            },
            g_object_ref(connect_cancel_), g_object_unref);
        g_source_attach(connect_timer_, context_);
    }

    static void on_connected(GObject*, GAsyncResult* result, gpointer data)
    {
        auto* self = static_cast<GdbusNotifier*>(data);
        --self->outstanding_;
        g_source_destroy(self->connect_timer_);
        g_source_unref(self->connect_timer_);
        self->connect_timer_ = nullptr;
        g_clear_object(&self->connect_cancel_);
        GError* error = nullptr;
        auto* bus = static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), &error));
        if (!bus) {
            self->fail_all(self->waiting_bus_, facility_error(error));
            return;
        }
        // A closed bus must not take the process with it.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        if (self->stopping_) {
            ++self->outstanding_;
            g_dbus_connection_close(bus, nullptr, on_closed, self);
            g_object_unref(bus);
            return;
        }
        // The bus takes no other message before Hello.
        self->hello_out_ = true;
        ++self->outstanding_;
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello",
                               nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, self->bound_ms_, self->stop_,
                               on_hello, new BusCall{self, bus});
    }

    static void on_hello(GObject*, GAsyncResult* result, gpointer data)
    {
        auto* call = static_cast<BusCall*>(data);
        auto* self = call->owner;
        GDBusConnection* bus = call->bus;
        delete call;
        --self->outstanding_;
        self->hello_out_ = false;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(bus, result, &error);
        if (!reply || self->stopping_) {
            if (reply)
                g_variant_unref(reply);
            ++self->outstanding_;
            g_dbus_connection_close(bus, nullptr, on_closed, self);
            g_object_unref(bus);
            self->fail_all(self->waiting_bus_, facility_error(error));
            return;
        }
        g_variant_unref(reply);
        self->bus_ = bus;
        self->body_markup_known_ = false;
        self->listen_for_clicks();
        auto ready = std::exchange(self->waiting_bus_, {});
        for (Job* job : ready)
            self->start(job);
    }

    // Whether the server reads markup in bodies, asked once per connection. A server that does
    // not answer this fails the toasts at once: their Notify would only wait out the bound again.
    void ask_body_markup()
    {
        if (markup_out_)
            return;
        markup_out_ = true;
        ++outstanding_;
        g_dbus_connection_call(bus_, service, object_path, service, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                               G_DBUS_CALL_FLAGS_NONE, bound_ms_, stop_, on_capabilities,
                               new BusCall{this, G_DBUS_CONNECTION(g_object_ref(bus_))});
    }

    static void on_capabilities(GObject*, GAsyncResult* result, gpointer data)
    {
        auto* call = static_cast<BusCall*>(data);
        auto* self = call->owner;
        GDBusConnection* bus = call->bus;
        delete call;
        --self->outstanding_;
        self->markup_out_ = false;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(bus, result, &error);
        const bool same_bus = bus == self->bus_;
        g_object_unref(bus);
        if (!reply) {
            self->fail_all(self->waiting_markup_, facility_error(error));
            return;
        }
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
        if (same_bus) {
            self->body_markup_ = markup;
            self->body_markup_known_ = true;
        }
        // On a connection that changed while the question was out, start asks the new one.
        auto waiting = std::exchange(self->waiting_markup_, {});
        for (Job* job : waiting)
            self->start(job);
    }

    // Called by start only: a ready connection, the body's markup known when it matters and a
    // free place among the calls out.
    void send(Job* job)
    {
        std::string body = job->toast.body.value_or("");
        if (body_markup_ && !body.empty()) {
            gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
            body = escaped;
            g_free(escaped);
        }

        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry));
        if (job->toast.sound)
            g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(sound_name));
        else
            g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));

        // The "default" action is the click on the toast itself; its label shows only on
        // services that draw actions as buttons.
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        if (job->toast.on_click) {
            g_variant_builder_add(&actions, "s", "default");
            g_variant_builder_add(&actions, "s", "Открыть");
        }

        ++outstanding_;
        ++notify_out_;
        g_dbus_connection_call(bus_, service, object_path, service, "Notify",
                               g_variant_new("(susssasa{sv}i)", registered_app_name(), 0u, "",
                                             job->toast.title.c_str(), body.c_str(), &actions, &hints, -1),
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, bound_ms_, stop_, on_notified, job);
    }

    static void on_notified(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* job = static_cast<Job*>(data);
        auto* self = job->owner;
        --self->outstanding_;
        --self->notify_out_;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            guint32 id = 0;
            g_variant_get(reply, "(u)", &id);
            g_variant_unref(reply);
            if (job->toast.on_click && G_DBUS_CONNECTION(source) == self->bus_)
                self->remember_click(id, job->toast.on_click);
            finish(job, {});
        } else {
            finish(job, facility_error(error));
        }
        if (!self->waiting_call_.empty()) {
            Job* next = self->waiting_call_.front();
            self->waiting_call_.pop_front();
            self->start(next);
        }
    }

    // Clicks come back as the service's ActionInvoked signal; NotificationClosed ends a
    // toast's click. The connection is no message-bus connection of GDBus's (we say Hello
    // ourselves), so the match rule goes to the bus by hand.
    void listen_for_clicks()
    {
        signals_ = g_dbus_connection_signal_subscribe(bus_, nullptr, service, nullptr, object_path, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "AddMatch", g_variant_new("(s)", service_signals), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               bound_ms_, stop_, on_match_added, this);
        ++outstanding_;
    }

    void stop_listening()
    {
        if (signals_ != 0)
            g_dbus_connection_signal_unsubscribe(bus_, signals_);
        signals_ = 0;
        clicks_.clear();
    }

    static void on_match_added(GObject* source, GAsyncResult* result, gpointer data)
    {
        --static_cast<GdbusNotifier*>(data)->outstanding_;
        // Without the rule a click only closes the toast, as it did before; nothing to report.
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr))
            g_variant_unref(reply);
    }

    void remember_click(guint32 id, std::function<void()> on_click)
    {
        clicks_[id] = std::move(on_click);
        while (clicks_.size() > clickable_toasts_max)
            clicks_.erase(clicks_.begin());
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                          GVariant* parameters, gpointer data)
    {
        auto* self = static_cast<GdbusNotifier*>(data);
        guint32 id = 0;
        if (g_strcmp0(name, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            const gchar* action = nullptr;
            g_variant_get(parameters, "(u&s)", &id, &action);
            auto click = self->clicks_.find(id);
            if (g_strcmp0(action, "default") != 0 || click == self->clicks_.end())
                return;
            // Once: the service closes the toast after the click.
            auto on_click = std::move(click->second);
            self->clicks_.erase(click);
            on_click();
        } else if (g_strcmp0(name, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            self->clicks_.erase(id);
        }
    }

    static void on_closed(GObject* source, GAsyncResult* result, gpointer data)
    {
        --static_cast<GdbusNotifier*>(data)->outstanding_;
        (void)g_dbus_connection_close_finish(G_DBUS_CONNECTION(source), result, nullptr);
    }

    static void finish(Job* job, Result<void> outcome)
    {
        if (job->shown)
            job->shown(std::move(outcome));
        delete job;
    }

    template<typename Jobs>
    void fail_all(Jobs& jobs, const Error& error)
    {
        auto failed = std::exchange(jobs, {});
        for (Job* job : failed)
            finish(job, error);
    }

    const int bound_ms_;
    GMainContext* context_;
    GMainLoop* loop_;
    GCancellable* stop_;  // cancels every call that is out when the notifier ends
    std::thread thread_;

    GDBusConnection* bus_ = nullptr;  // ready: Hello answered
    GCancellable* connect_cancel_ = nullptr;  // a connection attempt is out
    GSource* connect_timer_ = nullptr;
    bool hello_out_ = false;
    std::vector<Job*> waiting_bus_;
    bool body_markup_known_ = false;
    bool body_markup_ = false;
    bool markup_out_ = false;
    std::vector<Job*> waiting_markup_;
    int notify_out_ = 0;
    std::deque<Job*> waiting_call_;  // in the order shown
    guint signals_ = 0;  // the subscription to the service's signals on `bus_`
    std::map<guint32, std::function<void()>> clicks_;  // by the service's id of the toast
    int outstanding_ = 0;  // calls, connection attempts and closes whose callbacks are still due
    bool stopping_ = false;
};

}  // namespace

std::unique_ptr<Notifier> make_notifier(std::chrono::milliseconds call_bound)
{
    return std::make_unique<GdbusNotifier>(call_bound);
}

}  // namespace kavra::platform
