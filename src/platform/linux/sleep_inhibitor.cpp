// Keeping the computer awake: logind's "sleep:idle" inhibitor lock, else the session's screen
// saver inhibitor.
//
// `hold` and `release` are called under the keep-awake lock, so they only queue the request;
// one holder thread, started on the first hold, makes the D-Bus calls. logind's lock is a
// descriptor it hands out: the lock lasts until our copy is closed. The screen saver ties its
// inhibition to our bus connection, so that connection stays open until UnInhibit.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/keep_awake.hpp"

namespace kavra::platform {

namespace {

constexpr const char* holder_name = "Кавра";
constexpr const char* hold_reason = "агент работает";

void report_failure(const std::string& reason)
{
    std::fprintf(stderr, "не удалось удержать компьютер от сна: %s\n", reason.c_str());
    std::fflush(stderr);
}

std::string take_message(GError* error)
{
    if (!error)
        return "unknown error";
    g_dbus_error_strip_remote_error(error);
    std::string message = error->message;
    g_error_free(error);
    return message;
}

// A private connection to the bus of `type` as the environment names it now.
GDBusConnection* connect_bus(GBusType type, GError** error)
{
    gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, error);
    if (!address)
        return nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
    g_free(address);
    if (bus)
        g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

void close_bus(GDBusConnection* bus)
{
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

// What the holder holds: logind's descriptor, or a screen saver cookie on its connection.
struct Held {
    int logind_fd = -1;
    GDBusConnection* screen_saver_bus = nullptr;
    guint32 cookie = 0;

    bool any() const { return logind_fd >= 0 || screen_saver_bus; }
};

class HolderState {
public:
    explicit HolderState(int bound_ms) : bound_ms_(bound_ms) {}

    void push(bool hold)
    {
        std::lock_guard held(mutex_);
        requests_.push_back(hold);
        wake_.notify_one();
    }

    void stop()
    {
        std::lock_guard held(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }

    // The holder thread's body: follows the requests in order until stopped, then lets go.
    void run()
    {
        Held held;
        for (;;) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
            if (stopping_)
                break;
            bool hold = requests_.front();
            requests_.pop_front();
            lock.unlock();
            if (hold && !held.any())
                held = acquire();
            else if (!hold && held.any())
                let_go(held);
        }
        if (held.any())
            let_go(held);
    }

private:
    Held acquire()
    {
        Held held;
        std::string logind_error;
        held.logind_fd = logind_inhibit(logind_error);
        if (held.logind_fd >= 0)
            return held;
        std::string screen_saver_error;
        if (screen_saver_inhibit(held, screen_saver_error))
            return held;
        report_failure("logind: " + logind_error + "; ScreenSaver: " + screen_saver_error);
        return held;
    }

    int logind_inhibit(std::string& failure)
    {
        GError* error = nullptr;
        GDBusConnection* bus = connect_bus(G_BUS_TYPE_SYSTEM, &error);
        if (!bus) {
            failure = take_message(error);
            return -1;
        }
        GUnixFDList* fds = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
            g_variant_new("(ssss)", "sleep:idle", holder_name, hold_reason, "block"), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, bound_ms_, nullptr, &fds, nullptr, &error);
        close_bus(bus);
        if (!reply) {
            failure = take_message(error);
            return -1;
        }
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);
        int fd = -1;
        if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds))
            fd = g_unix_fd_list_get(fds, index, &error);  // a close-on-exec copy
        else
            failure = "no descriptor in the reply";
        if (fds)
            g_object_unref(fds);
        if (fd < 0 && error)
            failure = take_message(error);
        return fd;
    }

    bool screen_saver_inhibit(Held& held, std::string& failure)
    {
        GError* error = nullptr;
        GDBusConnection* bus = connect_bus(G_BUS_TYPE_SESSION, &error);
        if (!bus) {
            failure = take_message(error);
            return false;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "Inhibit",
            g_variant_new("(ss)", holder_name, hold_reason), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, bound_ms_,
            nullptr, &error);
        if (!reply) {
            close_bus(bus);
            failure = take_message(error);
            return false;
        }
        g_variant_get(reply, "(u)", &held.cookie);
        g_variant_unref(reply);
        held.screen_saver_bus = bus;
        return true;
    }

    void let_go(Held& held)
    {
        if (held.logind_fd >= 0)
            ::close(held.logind_fd);
        if (held.screen_saver_bus) {
            GVariant* reply = g_dbus_connection_call_sync(
                held.screen_saver_bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", held.cookie), nullptr,
                G_DBUS_CALL_FLAGS_NONE, bound_ms_, nullptr, nullptr);
            if (reply)
                g_variant_unref(reply);
            // Closing the connection also ends the inhibition where UnInhibit went unanswered.
            close_bus(held.screen_saver_bus);
        }
        held = Held{};
    }

    const int bound_ms_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<bool> requests_;
    bool stopping_ = false;
};

class DbusSleepInhibitor final : public SleepInhibitor {
public:
    explicit DbusSleepInhibitor(std::chrono::milliseconds call_bound)
        : state_(static_cast<int>(call_bound.count()))
    {
    }

    ~DbusSleepInhibitor() override
    {
        state_.stop();
        if (holder_.joinable())
            holder_.join();
    }

    void hold() override
    {
        std::lock_guard held(mutex_);
        if (!holder_.joinable()) {
            // Without a holder thread keep-awake stays off; the program goes on.
            try {
                holder_ = std::thread([this] { state_.run(); });
            } catch (const std::system_error& ex) {
                report_failure(ex.what());
                return;
            }
        }
        state_.push(true);
    }

    void release() override
    {
        std::lock_guard held(mutex_);
        if (holder_.joinable())
            state_.push(false);
    }

private:
    HolderState state_;
    std::mutex mutex_;
    std::thread holder_;
};

}  // namespace

std::unique_ptr<SleepInhibitor> make_sleep_inhibitor(std::chrono::milliseconds call_bound)
{
    return std::make_unique<DbusSleepInhibitor>(call_bound);
}

}  // namespace kavra::platform
