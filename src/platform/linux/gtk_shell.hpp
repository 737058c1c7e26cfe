#pragma once

// The GTK 3 + WebKitGTK desktop shell: windows with one web view each, the three URI schemes
// and the command bridge. Private to the desktop layer; the rest of the program sees
// `DesktopShell`. Its parts live in files of their own: the web windows (gtk_web_window), the
// schemes (uri_schemes, bridge_scheme, attachment_stream), what reaches pages
// (page_messages, bridge_reply), the theme (window_theme) and the main-thread queue (main_queue).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/desktop_shell.hpp"
#include "platform/linux/color_scheme.hpp"
#include "platform/linux/gtk_web_window.hpp"
#include "platform/linux/worker_pool.hpp"

namespace kavra::platform::linux_shell {

// The focus flag the windows' handlers keep; one store per change, read from any thread.
class FocusFlag final : public WindowFocus {
public:
    bool any_window_focused() const override { return any_.load(std::memory_order_acquire); }
    void set(bool any) { any_.store(any, std::memory_order_release); }

private:
    std::atomic<bool> any_{false};
};

// Attachment requests served at once; more wait their turn.
inline constexpr std::size_t attachment_stream_threads = 4;

class GtkShell final : public DesktopShell, public std::enable_shared_from_this<GtkShell> {
public:
    GtkShell(std::shared_ptr<WebHost> host, ShellSettings settings) : host_(std::move(host)), settings_(std::move(settings)) {}
    ~GtkShell() override;

    Result<void> init();

    Result<std::shared_ptr<WebWindow>> create(const WindowSpec& spec, WindowEvents events) override;
    void preload(const WindowSpec& spec) override;
    std::shared_ptr<WebWindow> find(std::string_view label) const override
    {
        auto found = windows_.find(std::string(label));
        return found == windows_.end() ? nullptr : found->second;
    }
    std::optional<MonitorArea> monitor_at_cursor() const override;

    void post(std::function<void()> work) override;
    void emit_text(std::string_view name, const std::string& payload_text) override;
    void emit_text_to(std::string_view window, std::string_view name, const std::string& payload_text) override;
    void run() override { gtk_main(); }
    void quit() override
    {
        for (auto& [label, window] : windows_)
            window->save_state();
        gtk_main_quit();
    }

    void quit_on_termination_signals() override;

    std::shared_ptr<WindowFocus> window_focus() const override { return focus_; }
    // Sets the focus flag from the windows' last focus events.
    void update_focus()
    {
        bool any = false;
        for (const auto& [label, window] : windows_)
            any = any || window->has_focus();
        focus_->set(any);
    }

    WebHost& host() { return *host_; }
    std::string literal(std::string_view text) const { return settings_.js_literal(text); }
    // The bridge script of one window's pages.
    std::string shim_for(const std::string& label) const;
    const ShellSettings& settings() const { return settings_; }
    void forget(const std::string& label) { windows_.erase(label); }
    std::shared_ptr<GtkWebWindow> window_of(WebKitWebView* view) const
    {
        for (const auto& [label, window] : windows_) {
            if (window->view() == view)
                return window;
        }
        return nullptr;
    }
    // The windows' theme: dark or light, or, when unset, the desktop's preference.
    void set_theme(std::optional<bool> dark);
    // Channel messages of one page load.
    void send_to_page(std::weak_ptr<GtkWebWindow> window, std::uint64_t page_load, std::string script);

private:
    // Delivers an event to every window, or to the one labelled `only`.
    void emit_text_where(std::optional<std::string> only, std::string_view name, const std::string& payload_text);
    // Registers the app, bridge and attachment schemes on the shell's web context.
    void register_schemes();
    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
    static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self);
    static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self);
    static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer self);
    static gboolean on_download_destination(WebKitDownload* download, gchar* suggested, gpointer self);
    static void on_download_failed(WebKitDownload* download, GError* error, gpointer self);
    static void on_download_finished(WebKitDownload* download, gpointer self);
    static gboolean drain(gpointer self);
    static gboolean on_termination(gpointer self)
    {
        static_cast<GtkShell*>(self)->quit();
        return G_SOURCE_REMOVE;
    }

    std::shared_ptr<WebHost> host_;
    ShellSettings settings_;
    WebKitWebContext* context_ = nullptr;
    std::unordered_map<std::string, std::shared_ptr<GtkWebWindow>> windows_;
    std::shared_ptr<GtkWebWindow> preloaded_;  // a page loading ahead of its window
    std::shared_ptr<FocusFlag> focus_ = std::make_shared<FocusFlag>();
    bool follow_desktop_theme_ = false;
    std::unique_ptr<linux_shell::ColorSchemeWatcher> desktop_theme_;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    guint drain_source_ = 0;  // the idle callback that runs the queue, while one is pending

    // The threads that read attachments and stream them to the views; stopped first when the
    // shell goes.
    std::unique_ptr<WorkerPool> attachment_streams_ = std::make_unique<WorkerPool>(attachment_stream_threads);
};

}  // namespace kavra::platform::linux_shell
