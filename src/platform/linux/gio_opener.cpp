#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/own_environment.hpp"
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

// Runs one asynchronous GIO operation on a main context of the calling thread's own and
// iterates it until the operation's callback has run, so a desktop service that accepts a
// connection and never answers costs the caller at most `limit`, and no other main loop (the
// window's least of all) is touched. `start` begins the operation with the given cancellable and
// has its callback call `finish`. When the limit passes the operation is cancelled; GIO still
// calls its callback, which is awaited. Gives false when the limit passed.
bool run_bounded(std::chrono::milliseconds limit, const std::function<void(GCancellable*, std::function<void()> finish)>& start)
{
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    struct State {
        GCancellable* cancellable;
        bool finished = false;
        bool expired = false;
    } state{cancellable};
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            auto* held = static_cast<State*>(data);
            held->expired = true;
            g_cancellable_cancel(held->cancellable);
            return G_SOURCE_REMOVE;
        },
        &state, nullptr);
    g_source_attach(timer, context);
    start(cancellable, [&state] { state.finished = true; });
    while (!state.finished)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    // What the operation left queued on the context (a closed connection's last notices) runs
    // here, before the context goes.
    while (g_main_context_pending(context))
        g_main_context_iteration(context, FALSE);
    g_main_context_pop_thread_default(context);
    g_object_unref(cancellable);
    g_main_context_unref(context);
    return !state.expired;
}

// How the file manager took a request to show an item.
enum class FileManagerAnswer { shown, refused, silent };

// GIO picks the handler from the desktop's MIME associations and starts it with an argv,
// so the address never passes through a shell. Every call is bounded by the desktop call
// limit: none may hang its caller on a session bus or a handler that never answers.
class GioOpener final : public Opener {
public:
    Result<void> open_uri(const std::string& uri) override
    {
        struct Launch {
            std::function<void()> finish;
            bool launched = false;
            std::string error;
        } launch;
        // The handler gets the user's environment, without this process's own tuning.
        GAppLaunchContext* context = g_app_launch_context_new();
        for (const auto& name : names_kept_from_children())
            g_app_launch_context_unsetenv(context, name.c_str());
        const bool in_time = run_bounded(limit(), [&](GCancellable* cancellable, std::function<void()> finish) {
            launch.finish = std::move(finish);
            g_app_info_launch_default_for_uri_async(
                uri.c_str(), context, cancellable,
                [](GObject*, GAsyncResult* result, gpointer data) {
                    auto* held = static_cast<Launch*>(data);
                    GError* error = nullptr;
                    held->launched = g_app_info_launch_default_for_uri_finish(result, &error);
                    if (!held->launched)
                        held->error = take_error_text(error, "нет программы для этого адреса");
                    held->finish();
                },
                &launch);
        });
        g_object_unref(context);
        if (launch.launched)
            return {};
        if (!in_time)
            return Error(ErrorCode::timed_out, "программа для этого адреса не ответила", launch.error);
        return Error(launch.error);
    }

    Result<void> reveal(const std::string& path) override
    {
        std::string uri = file_uri_of(path);
        if (uri.empty())
            return Error("не удалось показать " + path);
        const FileManagerAnswer answer = show_in_file_manager(uri);
        if (answer == FileManagerAnswer::shown)
            return {};
        gchar* parent = g_path_get_dirname(path.c_str());
        std::string folder = parent;
        g_free(parent);
        auto opened = open_uri(file_uri_of(folder));
        if (!opened && answer == FileManagerAnswer::silent)
            return Error(ErrorCode::timed_out, "Не удалось показать файл в папке: файловый менеджер не ответил",
                         opened.error().message);
        return opened;
    }

private:
    static std::chrono::milliseconds limit() { return Timing::defaults().desktop_call; }

    // One request to the file manager, from the connection to the call's answer.
    struct Show {
        std::string uri;
        GCancellable* cancellable = nullptr;
        std::function<void()> finish;
        GDBusConnection* bus = nullptr;
        bool shown = false;
    };

    // The desktop's file manager selects the item when it implements the freedesktop.org
    // FileManager1 interface. Connecting and the call share one limit: a bus that accepts the
    // connection and never answers its handshake is as silent as a file manager that never
    // answers the call.
    static FileManagerAnswer show_in_file_manager(const std::string& uri)
    {
        // A connection of its own, closed after the call: the shared session-bus singleton
        // would end the process if the bus went away.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (address == nullptr)
            return FileManagerAnswer::refused;
        Show show{.uri = uri};
        const bool in_time = run_bounded(limit(), [&](GCancellable* cancellable, std::function<void()> finish) {
            show.cancellable = cancellable;
            show.finish = std::move(finish);
            g_dbus_connection_new_for_address(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                                  | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancellable, &connected, &show);
        });
        g_free(address);
        if (show.bus != nullptr) {
            g_dbus_connection_close(show.bus, nullptr, nullptr, nullptr);
            g_object_unref(show.bus);
        }
        if (show.shown)
            return FileManagerAnswer::shown;
        return in_time ? FileManagerAnswer::refused : FileManagerAnswer::silent;
    }

    static void connected(GObject*, GAsyncResult* result, gpointer data)
    {
        auto* show = static_cast<Show*>(data);
        show->bus = g_dbus_connection_new_for_address_finish(result, nullptr);
        if (show->bus == nullptr) {
            show->finish();
            return;
        }
        g_dbus_connection_set_exit_on_close(show->bus, FALSE);
        const char* uris[] = {show->uri.c_str(), nullptr};
        const auto timeout_ms = static_cast<gint>(limit().count());
        g_dbus_connection_call(show->bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, timeout_ms, show->cancellable, &answered, show);
    }

    static void answered(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* show = static_cast<Show*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply != nullptr) {
            show->shown = true;
            g_variant_unref(reply);
        }
        show->finish();
    }
};

}  // namespace

std::unique_ptr<Opener> make_opener() { return std::make_unique<GioOpener>(); }

}  // namespace kavra::platform
