#pragma once

// One web view in its toplevel window. Private to the desktop layer, which alone sees GTK:
// the window itself, and in files of their own its navigation policy, its file drops and its
// remembered state. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/linux/app_address.hpp"
#include "platform/window.hpp"

namespace kavra::platform::linux_shell {

class GtkShell;

// The time to give a request that brings `window` to the front: the X server's own clock, so a
// window manager that weighs requests by their time (openbox does) never reads it as stale or
// as "no time"; the current-time token where there is no X server. Main thread; one round trip.
std::uint32_t activation_time(GtkWidget* window);

class GtkWebWindow final : public WebWindow, public std::enable_shared_from_this<GtkWebWindow> {
public:
    GtkWebWindow(GtkShell& shell, WindowSpec spec, WindowEvents events) : shell_(shell), spec_(std::move(spec)), events_(std::move(events)) {}
    ~GtkWebWindow() override;

    // The web view with its page handlers; nothing is shown or loaded yet. With `related`, the
    // view's pages run in that view's web process instead of a process of their own.
    bool build_view(WebKitWebContext* context, const std::string& shim, WebKitWebView* related = nullptr);
    // The toplevel window around the view, hidden, with its remembered place and size.
    void build_window();
    void load_page();
    // A preloaded page's window: takes the caller's spec and handlers and builds the window.
    void claim(WindowSpec spec, WindowEvents events);
    const WindowSpec& spec() const { return spec_; }

    const std::string& label() const override { return spec_.label; }
    void show() override
    {
        if (window_)
            gtk_widget_show(window_);
    }
    void hide() override;
    void focus() override
    {
        if (window_)
            gtk_window_present_with_time(GTK_WINDOW(window_), activation_time(window_));
    }
    void unminimize() override
    {
        if (window_)
            gtk_window_deiconify(GTK_WINDOW(window_));
    }
    bool visible() const override { return window_ && gtk_widget_get_visible(window_); }
    bool focused() const override { return window_ && gtk_window_is_active(GTK_WINDOW(window_)); }
    // As the last focus-in or focus-out said; GTK's own flag changes only after our handlers.
    bool has_focus() const { return has_focus_; }
    std::optional<WindowFrame> frame() const override;
    std::optional<MonitorArea> monitor() const override;
    void set_min_inner_size(int width, int height) override
    {
        if (!window_)
            return;
        GdkGeometry geometry{};
        geometry.min_width = width;
        geometry.min_height = height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    void set_inner_size(int width, int height) override
    {
        if (!window_)
            return;
        if (!spec_.resizable)
            gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
        gtk_window_resize(GTK_WINDOW(window_), width, height);
    }
    void move(int x, int y) override
    {
        if (window_)
            gtk_window_move(GTK_WINDOW(window_), x, y);
    }
    void set_zoom(double zoom) override
    {
        if (view_)
            webkit_web_view_set_zoom_level(view_, zoom);
    }
    void run_script(std::string_view script) override
    {
        if (view_)
            webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
    }
    void destroy() override
    {
        if (window_)
            gtk_widget_destroy(window_);
    }

    // Whether the main frame shows an app page: both its current address and the document it
    // last committed are the app's. A blob: document the app page made shares the app's origin
    // and so passes an Origin check, but not this; and while a page starts loading an app
    // address, the document still shown is the old one. Page-side delivery and the bridge's
    // calls need it; channel messages also need the same page load.
    bool shows_app_page() const
    {
        if (!view_ || !committed_uri_.starts_with(app_page_prefix))
            return false;
        const char* uri = webkit_web_view_get_uri(view_);
        return uri && std::string_view(uri).starts_with(app_page_prefix);
    }
    std::uint64_t page_load() const { return page_load_; }
    void deliver(const std::string& script)
    {
        if (shows_app_page())
            webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
    }

    WebKitWebView* view() const { return view_; }
    GtkWidget* gtk_window() const { return window_; }
    void window_op(std::string_view op, const Json& args);
    void save_state();

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_key(GtkWidget*, GdkEvent* event, gpointer self);
    void hand_held_keys();
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    // The main frame's load started or was redirected: see navigation_policy.cpp.
    void judge_main_frame_load();
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self)
    {
        std::fprintf(stderr, "окно «%s»: страница %s не загрузилась: %s\n",
                     static_cast<GtkWebWindow*>(self)->spec_.label.c_str(), uri ? uri : "", error ? error->message : "");
        return FALSE;
    }
    static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self)
    {
        std::fprintf(stderr, "окно «%s»: процесс страницы завершился\n",
                     static_cast<GtkWebWindow*>(self)->spec_.label.c_str());
    }
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
    static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info,
                                      guint time, gpointer self);
    static gboolean on_drag_left(gpointer self);
    bool file_drag(GdkDragContext* context) const;
    void send_drag(const char* type);
    void end_drag();
    void focus_changed(bool focused);
    void request_close();
    void restore_state();

    GtkShell& shell_;
    WindowSpec spec_;
    WindowEvents events_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::uint64_t page_load_ = 0;
    bool loaded_ = false;  // a page load has finished in this view
    std::string committed_uri_;  // the address of the main frame's document, as last committed
    std::string stopped_uri_;    // the main frame's load last stopped as it started, if any
    bool has_focus_ = false;
    // Keys pressed and released in the window before its page had loaded, in order, waiting
    // for the page.
    struct FreeEvent {
        void operator()(GdkEvent* event) const { gdk_event_free(event); }
    };
    std::vector<std::unique_ptr<GdkEvent, FreeEvent>> held_keys_;

    // The file drag over the view: its paths once read, the last position, and whether its
    // data is being fetched for the enter step or for the drop.
    bool drag_active_ = false;
    bool drag_fetching_ = false;
    bool drag_dropping_ = false;
    std::vector<std::string> drag_paths_;
    int drag_x_ = 0, drag_y_ = 0;
    guint drag_leave_source_ = 0;
};

}  // namespace kavra::platform::linux_shell
