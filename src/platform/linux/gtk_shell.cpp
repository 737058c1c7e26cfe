// The shell itself: its web context, its windows and its event loop.

#include "platform/linux/gtk_shell.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <cstdlib>

#include "core/own_environment.hpp"
#include "platform/linux/monitor_area.hpp"
#include "platform/linux/shim_script.hpp"
#include "platform/linux/window_icon.hpp"

namespace kavra::platform {

namespace linux_shell {

GtkShell::~GtkShell()
{
    // Streams still running end here, while everything they may touch is alive.
    attachment_streams_.reset();
    windows_.clear();
    preloaded_.reset();
    focus_->set(false);
    // Work still queued dies with the shell; its idle callback must not run on freed memory.
    {
        std::lock_guard held(queue_mutex_);
        if (drain_source_)
            g_source_remove(drain_source_);
        drain_source_ = 0;
        queue_.clear();
    }
    if (context_)
        g_object_unref(context_);
}

Result<void> GtkShell::init()
{
    std::string data = settings_.data_dir.string();
    std::string cache = (settings_.data_dir / "cache").string();
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    if (!context_)
        return Error("не удалось создать окружение веб-страниц");
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    register_schemes();
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download), this);
    linux_shell::set_default_window_icon();
    return {};
}

Result<std::shared_ptr<WebWindow>> GtkShell::create(const WindowSpec& spec, WindowEvents events)
{
    if (windows_.count(spec.label))
        return Error("окно «" + spec.label + "» уже есть");
    std::shared_ptr<GtkWebWindow> window;
    if (preloaded_ && preloaded_->spec().label == spec.label && preloaded_->spec().page == spec.page) {
        window = std::move(preloaded_);
        window->claim(spec, std::move(events));
    } else {
        window = std::make_shared<GtkWebWindow>(*this, spec, std::move(events));
        // Later windows share the first one's web process: a window used now and then (the
        // quick window) then costs its page alone, not a process, and opens without waiting
        // for one to start.
        WebKitWebView* related = nullptr;
        for (const auto& [label, existing] : windows_) {
            if (existing->view()) {
                related = existing->view();
                break;
            }
        }
        if (!window->build_view(context_, shim_for(spec.label), related))
            return Error("не удалось создать окно «" + spec.label + "»");
        window->build_window();
        window->load_page();
    }
    windows_[spec.label] = window;
    return std::shared_ptr<WebWindow>(window);
}

void GtkShell::preload(const WindowSpec& spec)
{
    if (preloaded_ || windows_.count(spec.label))
        return;
    auto window = std::make_shared<GtkWebWindow>(*this, spec, WindowEvents{});
    if (!window->build_view(context_, shim_for(spec.label)))
        return;  // `create` tries again and reports the failure
    window->load_page();
    preloaded_ = std::move(window);
}

std::string GtkShell::shim_for(const std::string& label) const
{
    return linux_shell::shim_script(literal(label), literal(settings_.home_dir));
}

std::optional<MonitorArea> GtkShell::monitor_at_cursor() const
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return std::nullopt;
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
    }
    if (!monitor)
        monitor = primary_monitor(display);
    if (!monitor)
        return std::nullopt;
    return monitor_area(monitor);
}

void GtkShell::quit_on_termination_signals()
{
    for (int signal : {SIGTERM, SIGINT})
        g_unix_signal_add(signal, on_termination, this);
}

void GtkShell::on_download(WebKitWebContext*, WebKitDownload* download, gpointer self)
{
    auto* shell = static_cast<GtkShell*>(self);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!shell->host_->download(uri ? uri : "", "")) {
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), self);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), self);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), self);
}

namespace {

constexpr const char* download_failed_key = "kavra-download-failed";

std::string download_uri(WebKitDownload* download)
{
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

}  // namespace

// WebKit proposes a name, never a path: the host picks the folder and a free name, and the
// destination is handed back as a file URI.
gboolean GtkShell::on_download_destination(WebKitDownload* download, gchar* suggested, gpointer self)
{
    auto* shell = static_cast<GtkShell*>(self);
    const std::string destination = shell->host_->download_requested(reinterpret_cast<std::uintptr_t>(download),
                                                                     download_uri(download), suggested ? suggested : "");
    gchar* file_uri = destination.empty() ? nullptr : g_filename_to_uri(destination.c_str(), nullptr, nullptr);
    if (!file_uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_destination(download, file_uri);
    g_free(file_uri);
    return TRUE;
}

// "failed" is always followed by "finished": the failure is noted for that one outcome.
void GtkShell::on_download_failed(WebKitDownload* download, GError*, gpointer)
{
    g_object_set_data(G_OBJECT(download), download_failed_key, GINT_TO_POINTER(1));
}

void GtkShell::on_download_finished(WebKitDownload* download, gpointer self)
{
    auto* shell = static_cast<GtkShell*>(self);
    const bool failed = g_object_get_data(G_OBJECT(download), download_failed_key) != nullptr;
    std::string path;
    if (const char* destination = webkit_download_get_destination(download)) {
        if (gchar* local = g_filename_from_uri(destination, nullptr, nullptr)) {
            path = local;
            g_free(local);
        }
    }
    shell->host_->download_finished(reinterpret_cast<std::uintptr_t>(download), download_uri(download), path, !failed);
}

}  // namespace linux_shell

Result<void> init_display()
{
    // Window placement, global keys and screen capture rely on X11. Chosen for GTK in this
    // process alone: a GDK_BACKEND in the environment would reach every program started from
    // here (terminals, editors, the agent's shell), which must get the user's own.
    gdk_set_allowed_backends("x11");
    // WebKit's DMA-BUF renderer sets up EGL in this process while the first web context is
    // made, so the page's process cannot start until it is done (a quarter of a second with
    // software GL). Without it WebKit starts the page's process first and sets up drawing while
    // that process starts. A choice already in the environment stays.
    set_for_this_process("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    // JavaScriptCore sizes its collection cycles from the machine's memory. With many gigabytes
    // the page's process lets a few hundred megabytes of short-lived strings pile up between
    // collections while output streams in (a terminal running `yes`), and much of it stays once
    // the stream stops. Sized as for a 256 MB machine it collects them as it goes and stays
    // within some tens of megabytes of its resting size. The page's process inherits this
    // process's environment; a value already there stays. Both are kept from the programs
    // started from here (a browser built on the same engine would inherit them).
    set_for_this_process("JSC_forceRAMSize", "268435456");
    if (!gtk_init_check(nullptr, nullptr))
        return Error("нет графического дисплея");
    return {};
}

Result<std::shared_ptr<DesktopShell>> make_desktop_shell(std::shared_ptr<WebHost> host, ShellSettings settings)
{
    if (!settings.js_literal)
        return Error("не задан кодировщик сообщений для страниц");
    auto shell = std::make_shared<linux_shell::GtkShell>(std::move(host), std::move(settings));
    if (auto ready = shell->init(); !ready)
        return std::move(ready).error();
    return std::shared_ptr<DesktopShell>(shell);
}

}  // namespace kavra::platform
