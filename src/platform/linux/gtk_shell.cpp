// The shell itself: its web context, its windows and its event loop.

#include "platform/linux/gtk_shell.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <cstdlib>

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
        if (!window->build_view(context_, shim_for(spec.label)))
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
    if (!shell->host_->download(uri ? uri : "", ""))
        webkit_download_cancel(download);
}

}  // namespace linux_shell

Result<void> init_display()
{
    // Window placement, global keys and screen capture rely on X11.
    ::setenv("GDK_BACKEND", "x11", 1);
    // WebKit's DMA-BUF renderer sets up EGL in this process while the first web context is
    // made, so the page's process cannot start until it is done (a quarter of a second with
    // software GL). Without it WebKit starts the page's process first and sets up drawing while
    // that process starts. A choice already in the environment stays.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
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
