/*
 * Takes one web view from creation to destruction, together with the toplevel window around it.
 * The view comes first: build_window puts an existing view into a window, and load_page needs only
 * the view, so a page can load before it has a window and be given one later through claim. GTK
 * and WebKit signals arrive in static handlers that get the object as a raw pointer and turn them
 * into calls on the owner's WindowEvents, updates of the shell's focus flag and scripts for the
 * page. Once the window is destroyed, window_ and view_ are null, and methods test them before
 * touching GTK.
 */
#include "platform/linux/gtk_web_window.hpp"

#include <algorithm>
#include <cstdio>

#include "core/test_switches.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/monitor_area.hpp"

namespace kavra::platform::linux_shell {

GtkWebWindow::~GtkWebWindow()
{
    if (drag_leave_source_)
        g_source_remove(drag_leave_source_);
    // Handlers are disconnected before anything is destroyed: on_destroy would otherwise run on an
    // object already in its destructor and call back into the shell. After an ordinary close
    // on_destroy has nulled both pointers, and nothing is left to do here.
    if (view_)
        g_signal_handlers_disconnect_by_data(view_, this);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        // The view goes with its window, which has owned it since build_window, so it needs no
        // unref of its own on this path.
        gtk_widget_destroy(window_);
    } else if (view_) {
        // A preloaded view that no window took: ours alone.
        gtk_widget_destroy(GTK_WIDGET(view_));
        // Destroying a widget does not drop the reference build_view took with ref_sink; this
        // does.
        g_object_unref(view_);
    }
}

bool GtkWebWindow::build_view(WebKitWebContext* context, const std::string& shim, WebKitWebView* related)
{
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Pages at other addresses, and subframes, do not get the script. Injection at document start
    // puts it ahead of the page's own scripts.
    const char* allow[] = {"kavra-app://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_user_agent(settings, shell_.settings().user_agent.c_str());
    webkit_settings_set_enable_developer_extras(settings, shell_.settings().developer_extras);
    webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // End-to-end checks read the pages' console from the program's output.
    if (test_switches_on())
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    // A transparent window without a compositor has no alpha to show: its page is told, so that
    // it draws square and opaque instead of leaving black where it is clear.
    if (spec_.transparent && !gdk_screen_is_composited(gdk_screen_get_default())) {
        // At document start the root element may not exist yet, so the class is then added on
        // DOMContentLoaded.
        WebKitUserScript* opaque = webkit_user_script_new(
            "(() => { const mark = () => document.documentElement.classList.add('opaque-window');"
            " if (document.documentElement) mark(); else document.addEventListener('DOMContentLoaded', mark); })();",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, opaque);
        webkit_user_script_unref(opaque);
    }

    // A related view brings its own web context, so none is passed. The content manager is still
    // this view's own, which keeps each window's script, made for its label, apart from the
    // others'.
    if (related)
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                             content, "settings", settings, nullptr));
    else
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, "settings", settings, nullptr));
    // The view holds its own references to both; ours are dropped before the check so that the
    // failure path releases them too.
    g_object_unref(content);
    g_object_unref(settings);
    if (!view_)
        return false;
    // Held until a window takes the view, so a preloaded view lives without one.
    g_object_ref_sink(view_);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_ended), this);
    // Connected ahead of WebKit's own handlers, which run last: a file drag never reaches the
    // page's engine, so a dropped file never replaces the page.
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
    return true;
}

void GtkWebWindow::claim(WindowSpec spec, WindowEvents events)
{
    // The new spec must be in place before build_window, which reads title, size and flags from
    // it. The shell compares only label and page, so the other fields may differ from those of the
    // preload.
    spec_ = std::move(spec);
    events_ = std::move(events);
    build_window();
    // A page that finished loading before the window took it is reported now, once the
    // caller has the window.
    if (loaded_ && events_.page_loaded) {
        // The task holds the window weakly: one that is gone by the time the queue runs is
        // skipped. A page still loading needs no task, as on_load_changed will find the new
        // handlers.
        shell_.post([weak = weak_from_this()] {
            if (auto window = weak.lock(); window && window->events_.page_loaded)
                window->events_.page_loaded(*window);
        });
    }
}

void GtkWebWindow::build_window()
{
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, spec_.title.c_str());
    gtk_window_set_default_size(window, spec_.width, spec_.height);
    gtk_window_set_resizable(window, spec_.resizable);
    gtk_window_set_decorated(window, spec_.decorations);
    // GTK sizes a fixed window by what its content asks for, not by the default size, so the view
    // itself asks for the width and height.
    if (!spec_.resizable)
        gtk_widget_set_size_request(GTK_WIDGET(view_), spec_.width, spec_.height);
    // Both limits must be positive: 400 by 0 sets no minimum at all. The call works only once
    // window_ is set.
    if (spec_.min_width > 0 && spec_.min_height > 0)
        set_min_inner_size(spec_.min_width, spec_.min_height);
    if (spec_.always_on_top)
        gtk_window_set_keep_above(window, TRUE);
    if (spec_.skip_taskbar) {
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
    }
    if (spec_.all_workspaces)
        gtk_window_stick(window);
    // The visual can only be chosen before the window is realized. All three parts are needed: an
    // alpha channel, no theme background from GTK, and a clear background in the view.
    if (spec_.transparent && gdk_screen_is_composited(gtk_widget_get_screen(window_))) {
        gtk_widget_set_app_paintable(window_, TRUE);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
            gtk_widget_set_visual(window_, visual);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    // The container takes its reference before ours is dropped; in the other order the view could
    // be freed in between.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_object_unref(view_);  // the window owns the view from here
    gtk_widget_show(GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
    g_signal_connect(window_, "key-release-event", G_CALLBACK(on_key), this);

    if (spec_.remember_state)
        restore_state();
}

void GtkWebWindow::load_page()
{
    // The address starts with app_page_prefix, the same prefix shows_app_page looks for before
    // scripts are delivered.
    std::string uri = std::string(app_page_prefix) + spec_.page;
    webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkWebWindow::hide()
{
    if (!window_)
        return;
    // Saved while the window is still shown, since the position of a hidden window cannot be
    // relied on.
    if (spec_.remember_state)
        save_state();
    gtk_widget_hide(window_);
}

std::optional<WindowFrame> GtkWebWindow::frame() const
{
    if (!window_)
        return std::nullopt;
    WindowFrame frame;
    gtk_window_get_size(GTK_WINDOW(window_), &frame.inner_width, &frame.inner_height);
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window) {
        GdkRectangle outer;
        gdk_window_get_frame_extents(gdk_window, &outer);
        frame.x = outer.x;
        frame.y = outer.y;
        // The outer size is kept at least as large as the inner: inner 800 with extents of 810
        // gives 810, with extents of 780 it gives 800.
        frame.outer_width = std::max(outer.width, frame.inner_width);
        frame.outer_height = std::max(outer.height, frame.inner_height);
        frame.fullscreen = (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    } else {
        // A window not yet realized has no GDK window and no known borders, so the outer size
        // equals the inner.
        gtk_window_get_position(GTK_WINDOW(window_), &frame.x, &frame.y);
        frame.outer_width = frame.inner_width;
        frame.outer_height = frame.inner_height;
    }
    frame.maximized = gtk_window_is_maximized(GTK_WINDOW(window_));
    return frame;
}

std::optional<MonitorArea> GtkWebWindow::monitor() const
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return std::nullopt;
    GdkMonitor* monitor = nullptr;
    if (window_) {
        if (GdkWindow* gdk_window = gtk_widget_get_window(window_))
            monitor = gdk_display_get_monitor_at_window(display, gdk_window);
    }
    // Reached when there is no window, when it is not yet realized, or when GDK names no monitor
    // for it.
    if (!monitor)
        monitor = primary_monitor(display);
    if (!monitor)
        return std::nullopt;
    return monitor_area(monitor);
}

void GtkWebWindow::focus_changed(bool focused)
{
    // Set before update_focus, which reads has_focus from the shell's windows. The owner's handler
    // may destroy this window; deliver then finds no view and sends nothing.
    has_focus_ = focused;
    shell_.update_focus();
    if (events_.focus_changed)
        events_.focus_changed(*this, focused);
    deliver("window.__KAVRA_DELIVER__&&window.__KAVRA_DELIVER__({\"k\":\"f\",\"f\":" + std::string(focused ? "true" : "false") +
            "});");
}

void GtkWebWindow::request_close()
{
    bool destroy_it = !events_.close_requested || events_.close_requested(*this);
    if (destroy_it)
        destroy();
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self)
{
    auto* window = static_cast<GtkWebWindow*>(self);
    if (window->spec_.remember_state)
        window->save_state();
    // Without a handler the window closes; with one, its answer decides. FALSE lets GTK go on to
    // destroy the window, TRUE keeps it.
    bool destroy_it = !window->events_.close_requested || window->events_.close_requested(*window);
    return destroy_it ? FALSE : TRUE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer self)
{
    auto* window = static_cast<GtkWebWindow*>(self);
    window->window_ = nullptr;
    window->view_ = nullptr;
    window->has_focus_ = false;
    // The shell's handle is dropped after the signal returns, so this object outlives it.
    if (auto keep = window->weak_from_this().lock()) {
        // The empty task owns a reference until the main loop runs it. Without it, forget could
        // drop the last lasting one, and the object would die while its own signal is still being
        // handled.
        window->shell_.post([keep] {});
        window->shell_.forget(window->spec_.label);
    }
    window->shell_.update_focus();
}

gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self)
{
    static_cast<GtkWebWindow*>(self)->focus_changed(true);
    return FALSE;
}

gboolean GtkWebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self)
{
    static_cast<GtkWebWindow*>(self)->focus_changed(false);
    return FALSE;
}

// A window may be shown before its page has loaded (the quick window is, when its page is
// slow to come). Keys typed into it meanwhile would reach a page without its scripts, which
// drops them; they wait here instead and go to the page, in order, once it has loaded.
gboolean GtkWebWindow::on_key(GtkWidget*, GdkEvent* event, gpointer self)
{
    auto* window = static_cast<GtkWebWindow*>(self);
    if (window->loaded_)
        return FALSE;
    // GTK frees the event after the handler returns, so a copy is kept. TRUE stops it from
    // reaching the page now.
    window->held_keys_.emplace_back(gdk_event_copy(event));
    return TRUE;
}

void GtkWebWindow::hand_held_keys()
{
    // The list is emptied before any key is sent, because each one passes through on_key again.
    // That lets it through only because loaded_ was set first; otherwise the keys would be held
    // anew. Keys left over on an early return are freed with the local list.
    auto held = std::move(held_keys_);
    held_keys_.clear();
    for (auto& event : held) {
        // The window is gone once a handler of an earlier key destroyed it.
        if (!window_)
            return;
        gtk_widget_event(window_, event.get());
    }
}

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self)
{
    auto* window = static_cast<GtkWebWindow*>(self);
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED)
        window->judge_main_frame_load();
    if (event == WEBKIT_LOAD_COMMITTED) {
        // Counts committed documents, so a message can be tied to one of them: after a reload
        // raises the count from 1 to 2, a message meant for load 1 no longer matches.
        ++window->page_load_;
        const char* uri = window->view_ ? webkit_web_view_get_uri(window->view_) : nullptr;
        window->committed_uri_ = uri ? uri : "";
    }
    if (event == WEBKIT_LOAD_FINISHED) {
        // WebKit reports a finish after a failed load as well, so held keys are not kept back for
        // good when the page cannot load.
        window->loaded_ = true;
        window->hand_held_keys();
        if (window->events_.page_loaded)
            window->events_.page_loaded(*window);
    }
}

void GtkWebWindow::window_op(std::string_view op, const Json& args)
{
    if (!window_)
        return;
    GtkWindow* window = GTK_WINDOW(window_);
    if (op == "set_theme") {
        auto theme = args.find("theme");
        // Stays unset for a missing theme or any value but the two names, and the shell then
        // follows the desktop's preference.
        std::optional<bool> dark;
        if (theme != args.end() && theme->is_string() && (*theme == "dark" || *theme == "light"))
            dark = *theme == "dark";
        shell_.set_theme(dark);
    } else if (op == "set_badge_count") {
        auto count = args.find("count");
        // Only the sign of the count matters: 3 raises the urgency hint, while 0, a missing count
        // or a string clears it.
        bool urgent = count != args.end() && count->is_number() && count->get<double>() > 0;
        gtk_window_set_urgency_hint(window, urgent);
    } else if (op == "start_dragging") {
        GdkDisplay* display = gdk_display_get_default();
        GdkDevice* pointer = display ? gdk_seat_get_pointer(gdk_display_get_default_seat(display)) : nullptr;
        int x = 0, y = 0;
        if (pointer)
            gdk_device_get_position(pointer, nullptr, &x, &y);
        // No button event is at hand here, so the drag starts from the pointer's current root
        // position, as button 1 and with the current-time token.
        gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    } else if (op == "close") {
        // The owner may refuse. If it agrees, the window is destroyed in this call, so the local
        // pointer must not be used afterwards.
        request_close();
    } else if (op == "minimize") {
        gtk_window_iconify(window);
    } else if (op == "toggle_maximize") {
        if (gtk_window_is_maximized(window))
            gtk_window_unmaximize(window);
        else
            gtk_window_maximize(window);
    } else if (op == "set_focus") {
        focus();
    }
}

}  // namespace kavra::platform::linux_shell
