// The GTK 3 + WebKitGTK desktop shell: windows with one web view each, the three URI schemes
// and the command bridge.

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <signal.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/json.hpp"
#include "core/store.hpp"
#include "core/test_switches.hpp"
#include "core/url_encoding.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/linux/color_scheme.hpp"
#include "platform/linux/shim_script.hpp"
#include "platform/linux/window_icon.hpp"

namespace kavra::platform {

namespace {

constexpr std::string_view app_origin = "kavra-app://localhost";
constexpr std::string_view app_page_prefix = "kavra-app://localhost/";
constexpr std::string_view window_ops_prefix = "__window/";

void finish(WebKitURISchemeRequest* request, int status, const std::vector<std::pair<std::string, std::string>>& headers,
            GInputStream* stream, gint64 length)
{
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, std::vector<std::pair<std::string, std::string>> headers,
                  const std::string& body)
{
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    finish(request, status, headers, stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
}

std::vector<std::pair<std::string, std::string>> cors_text_headers()
{
    return {{"Access-Control-Allow-Origin", std::string(app_origin)},
            {"Content-Type", "text/plain; charset=utf-8"},
            {"Cache-Control", "no-store"}};
}

void refuse(WebKitURISchemeRequest* request, int status, const std::string& text)
{
    finish_bytes(request, status, cors_text_headers(), text);
}

std::optional<std::string> header(WebKitURISchemeRequest* request, const char* name)
{
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!headers)
        return std::nullopt;
    const char* value = soup_message_headers_get_one(headers, name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// Reads a request body. WebKit hands it over as an in-memory stream, so reading on the main
// thread does not wait on the page.
std::string read_body(WebKitURISchemeRequest* request)
{
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream)
        return body;
    char buffer[64 * 1024];
    for (;;) {
        gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (got <= 0)
            break;
        body.append(buffer, static_cast<std::size_t>(got));
    }
    g_object_unref(stream);
    return body;
}

class GtkShell;

// The focus flag the windows' handlers keep; one store per change, read from any thread.
class FocusFlag final : public WindowFocus {
public:
    bool any_window_focused() const override { return any_.load(std::memory_order_acquire); }
    void set(bool any) { any_.store(any, std::memory_order_release); }

private:
    std::atomic<bool> any_{false};
};

class GtkWebWindow final : public WebWindow, public std::enable_shared_from_this<GtkWebWindow> {
public:
    GtkWebWindow(GtkShell& shell, WindowSpec spec, WindowEvents events) : shell_(shell), spec_(std::move(spec)), events_(std::move(events)) {}
    ~GtkWebWindow() override;

    // The web view with its page handlers; nothing is shown or loaded yet.
    bool build_view(WebKitWebContext* context, const std::string& shim);
    // The toplevel window around the view, hidden, with its remembered place and size.
    void build_window();
    void load_page();
    // A preloaded page's window: takes the caller's spec and handlers and builds the window.
    void claim(WindowSpec spec, WindowEvents events)
    {
        spec_ = std::move(spec);
        events_ = std::move(events);
        build_window();
    }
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
            gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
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
    void destroy() override
    {
        if (window_)
            gtk_widget_destroy(window_);
    }

    // Page-side delivery: only while the main frame shows an app page, and for channel
    // messages only while it is the same page load.
    bool shows_app_page() const
    {
        if (!view_)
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
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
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
    bool has_focus_ = false;

    // The file drag over the view: its paths once read, the last position, and whether its
    // data is being fetched for the enter step or for the drop.
    bool drag_active_ = false;
    bool drag_fetching_ = false;
    bool drag_dropping_ = false;
    std::vector<std::string> drag_paths_;
    int drag_x_ = 0, drag_y_ = 0;
    guint drag_leave_source_ = 0;
};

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
    void run() override { gtk_main(); }
    void quit() override
    {
        for (auto& [label, window] : windows_)
            window->save_state();
        gtk_main_quit();
    }

    void quit_on_termination_signals() override
    {
        for (int signal : {SIGTERM, SIGINT})
            g_unix_signal_add(signal, on_termination, this);
    }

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
    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
    static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self);
    static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self);
    static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer self);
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
};

// ---- window -------------------------------------------------------------------------------

GtkWebWindow::~GtkWebWindow()
{
    if (drag_leave_source_)
        g_source_remove(drag_leave_source_);
    if (view_)
        g_signal_handlers_disconnect_by_data(view_, this);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    } else if (view_) {
        // A preloaded view that no window took: ours alone.
        gtk_widget_destroy(GTK_WIDGET(view_));
        g_object_unref(view_);
    }
}

bool GtkWebWindow::build_view(WebKitWebContext* context, const std::string& shim)
{
    WebKitUserContentManager* content = webkit_user_content_manager_new();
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

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "settings", settings, nullptr));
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

void GtkWebWindow::build_window()
{
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, spec_.title.c_str());
    gtk_window_set_default_size(window, spec_.width, spec_.height);
    gtk_window_set_resizable(window, spec_.resizable);
    gtk_window_set_decorated(window, spec_.decorations);
    if (!spec_.resizable)
        gtk_widget_set_size_request(GTK_WIDGET(view_), spec_.width, spec_.height);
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
    if (spec_.transparent) {
        gtk_widget_set_app_paintable(window_, TRUE);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
            gtk_widget_set_visual(window_, visual);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_object_unref(view_);  // the window owns the view from here
    gtk_widget_show(GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);

    if (spec_.remember_state)
        restore_state();
}

void GtkWebWindow::load_page()
{
    std::string uri = std::string(app_page_prefix) + spec_.page;
    webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkWebWindow::hide()
{
    if (!window_)
        return;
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
        frame.outer_width = std::max(outer.width, frame.inner_width);
        frame.outer_height = std::max(outer.height, frame.inner_height);
        frame.fullscreen = (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    } else {
        gtk_window_get_position(GTK_WINDOW(window_), &frame.x, &frame.y);
        frame.outer_width = frame.inner_width;
        frame.outer_height = frame.inner_height;
    }
    frame.maximized = gtk_window_is_maximized(GTK_WINDOW(window_));
    return frame;
}

MonitorArea monitor_area(GdkMonitor* monitor)
{
    MonitorArea area;
    GdkRectangle rect;
    gdk_monitor_get_geometry(monitor, &rect);
    area.geometry = Area{rect.x, rect.y, rect.width, rect.height};
    gdk_monitor_get_workarea(monitor, &rect);
    area.workarea = Area{rect.x, rect.y, rect.width, rect.height};
    area.scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return area;
}

GdkMonitor* primary_monitor(GdkDisplay* display)
{
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display))
        return primary;
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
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
    if (!monitor)
        monitor = primary_monitor(display);
    if (!monitor)
        return std::nullopt;
    return monitor_area(monitor);
}

void GtkWebWindow::focus_changed(bool focused)
{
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

// Main-frame navigations cannot be told from sub-frame ones before they start, so http(s)
// addresses that do not load here are judged again at their response, where WebKit says
// whether it is the main frame's document. Every other scheme is judged at once by the
// main-frame rule (mailto/tel go outside, file: is refused); a frame's document is judged
// again at its response, where the frame rule refuses the program's own schemes.
gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self)
{
    auto* window = static_cast<GtkWebWindow*>(self);
    WebHost& host = window->shell_.host();
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        host.new_window(uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string uri = raw ? raw : "";
        std::string lower = uri.substr(0, 8);
        for (auto& c : lower)
            c = static_cast<char>(g_ascii_tolower(c));
        bool web = lower.starts_with("http:") || lower.starts_with("https:");
        if (web || host.allow_main_frame(uri))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        std::string uri = raw ? raw : "";
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
            // A frame's document: a page of ours framed by anything never gets to run.
            if (host.allow_frame(uri))
                return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (!host.allow_main_frame(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            WebKitURIResponse* head = webkit_response_policy_decision_get_response(response);
            const char* name = webkit_uri_response_get_suggested_filename(head);
            if (host.download(uri, name ? name : ""))
                webkit_policy_decision_download(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self)
{
    auto* window = static_cast<GtkWebWindow*>(self);
    if (event == WEBKIT_LOAD_COMMITTED)
        ++window->page_load_;
    if (event == WEBKIT_LOAD_FINISHED && window->events_.page_loaded)
        window->events_.page_loaded(*window);
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self)
{
    auto* window = static_cast<GtkWebWindow*>(self);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    window->shell_.host().new_window(uri ? uri : "");
    return nullptr;
}

// ---- file drops ---------------------------------------------------------------------------
//
// A drag that carries text/uri-list and does not start in this view goes to the page's
// onDragDrop listeners as enter, over, leave and drop steps with the local paths it names;
// drags inside the page stay WebKit's. GTK announces a leave just before each drop, so a leave
// is sent from an idle callback, once it is clear that no drop followed.

GdkAtom uri_list_atom()
{
    return gdk_atom_intern_static_string("text/uri-list");
}

bool GtkWebWindow::file_drag(GdkDragContext* context) const
{
    if (gtk_drag_get_source_widget(context) == GTK_WIDGET(view_))
        return false;
    GdkAtom wanted = uri_list_atom();
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == wanted)
            return true;
    }
    return false;
}

void GtkWebWindow::send_drag(const char* type)
{
    Json paths = Json::array();
    for (const auto& path : drag_paths_)
        paths.push_back(path);
    OrderedJson step;
    step["type"] = type;
    step["paths"] = std::move(paths);
    step["x"] = drag_x_;
    step["y"] = drag_y_;
    std::string envelope = R"({"k":"d","d":)" + dump_compact(step) + "}";
    deliver("window.__KAVRA_DELIVER__&&window.__KAVRA_DELIVER__(JSON.parse(" + shell_.literal(envelope) + "));");
}

void GtkWebWindow::end_drag()
{
    drag_active_ = false;
    drag_fetching_ = false;
    drag_dropping_ = false;
    drag_paths_.clear();
}

gboolean GtkWebWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                      gpointer self)
{
    auto* window = static_cast<GtkWebWindow*>(self);
    if (!window->drag_active_ && !window->file_drag(context))
        return FALSE;
    if (window->drag_leave_source_) {
        g_source_remove(window->drag_leave_source_);
        window->drag_leave_source_ = 0;
    }
    window->drag_x_ = x;
    window->drag_y_ = y;
    if (!window->drag_active_) {
        window->drag_active_ = true;
        window->drag_fetching_ = true;
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
    } else if (!window->drag_fetching_) {
        window->send_drag("over");
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void GtkWebWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self)
{
    auto* window = static_cast<GtkWebWindow*>(self);
    if (window->drag_active_ && !window->drag_leave_source_)
        window->drag_leave_source_ = g_idle_add(on_drag_left, window);
}

gboolean GtkWebWindow::on_drag_left(gpointer self)
{
    auto* window = static_cast<GtkWebWindow*>(self);
    window->drag_leave_source_ = 0;
    if (window->drag_active_ && !window->drag_dropping_) {
        window->send_drag("leave");
        window->end_drag();
    }
    return G_SOURCE_REMOVE;
}

gboolean GtkWebWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                    gpointer self)
{
    auto* window = static_cast<GtkWebWindow*>(self);
    if (!window->drag_active_ && !window->file_drag(context))
        return FALSE;
    window->drag_active_ = true;
    window->drag_dropping_ = true;
    window->drag_x_ = x;
    window->drag_y_ = y;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
}

void GtkWebWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                         guint, guint time, gpointer self)
{
    auto* window = static_cast<GtkWebWindow*>(self);
    if (!window->drag_fetching_ && !window->drag_dropping_)
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** uri = uris; *uri; ++uri) {
            if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                paths.emplace_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
    }
    window->drag_paths_ = std::move(paths);
    // Answers come in request order: the enter step's first, then the drop's.
    if (window->drag_fetching_) {
        window->drag_fetching_ = false;
        window->send_drag("enter");
        return;
    }
    window->send_drag("drop");
    gtk_drag_finish(context, TRUE, FALSE, time);
    window->end_drag();
}

void GtkWebWindow::window_op(std::string_view op, const Json& args)
{
    if (!window_)
        return;
    GtkWindow* window = GTK_WINDOW(window_);
    if (op == "set_theme") {
        auto theme = args.find("theme");
        std::optional<bool> dark;
        if (theme != args.end() && theme->is_string() && (*theme == "dark" || *theme == "light"))
            dark = *theme == "dark";
        shell_.set_theme(dark);
    } else if (op == "set_badge_count") {
        auto count = args.find("count");
        bool urgent = count != args.end() && count->is_number() && count->get<double>() > 0;
        gtk_window_set_urgency_hint(window, urgent);
    } else if (op == "start_dragging") {
        GdkDisplay* display = gdk_display_get_default();
        GdkDevice* pointer = display ? gdk_seat_get_pointer(gdk_display_get_default_seat(display)) : nullptr;
        int x = 0, y = 0;
        if (pointer)
            gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    } else if (op == "close") {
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

// Window state: one JSON object per remembered label with size, position, maximized,
// decorations and full screen; visibility is never kept.
void GtkWebWindow::save_state()
{
    if (!window_ || !gtk_widget_get_realized(window_))
        return;
    const auto& path = shell_.settings().window_state_file;
    if (path.empty())
        return;
    Json all = Json::object();
    if (auto text = read_text_file(path)) {
        if (auto parsed = parse_json(*text); parsed && parsed->is_object())
            all = std::move(*parsed);
    }
    GtkWindow* window = GTK_WINDOW(window_);
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_get_position(window, &x, &y);
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    bool fullscreen = gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    all[spec_.label] = Json{{"width", width},
                            {"height", height},
                            {"x", x},
                            {"y", y},
                            {"maximized", bool(gtk_window_is_maximized(window))},
                            {"decorations", bool(gtk_window_get_decorated(window))},
                            {"fullscreen", fullscreen}};
    (void)write_pretty_json(path, all);
}

void GtkWebWindow::restore_state()
{
    auto text = read_text_file(shell_.settings().window_state_file);
    if (!text)
        return;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object())
        return;
    auto found = parsed->find(spec_.label);
    if (found == parsed->end() || !found->is_object())
        return;
    const Json& state = *found;
    auto number = [&state](const char* key) -> std::optional<int> {
        auto it = state.find(key);
        if (it == state.end() || !it->is_number_integer())
            return std::nullopt;
        return it->get<int>();
    };
    auto flag = [&state](const char* key) {
        auto it = state.find(key);
        return it != state.end() && it->is_boolean() && it->get<bool>();
    };
    GtkWindow* window = GTK_WINDOW(window_);
    auto width = number("width"), height = number("height"), x = number("x"), y = number("y");
    if (width && height && *width > 0 && *height > 0)
        gtk_window_set_default_size(window, *width, *height);
    if (x && y)
        gtk_window_move(window, *x, *y);
    if (flag("maximized"))
        gtk_window_maximize(window);
    if (flag("fullscreen"))
        gtk_window_fullscreen(window);
    if (auto it = state.find("decorations"); it != state.end() && it->is_boolean())
        gtk_window_set_decorated(window, it->get<bool>());
}

// ---- bridge pieces ------------------------------------------------------------------------

class PageOfView final : public PageMessages {
public:
    PageOfView(std::weak_ptr<GtkShell> shell, std::weak_ptr<GtkWebWindow> window, std::uint64_t page_load)
        : shell_(std::move(shell)), window_(std::move(window)), page_load_(page_load)
    {
    }
    bool send_text(const std::string& channel_id, const std::string& json_text) override
    {
        auto shell = shell_.lock();
        if (!shell || window_.expired())
            return false;
        // Spliced as text so the message keeps its member order.
        std::string envelope = R"({"k":"c","c":)" + dump_compact(Json(channel_id)) + R"(,"m":)" + json_text + "}";
        shell->send_to_page(window_, page_load_,
                            "window.__KAVRA_DELIVER__&&window.__KAVRA_DELIVER__(JSON.parse(" + shell->literal(envelope) +
                                "));");
        return true;
    }

private:
    std::weak_ptr<GtkShell> shell_;
    std::weak_ptr<GtkWebWindow> window_;
    std::uint64_t page_load_;
};

class SchemeReply final : public BridgeReply {
public:
    SchemeReply(std::weak_ptr<GtkShell> shell, WebKitURISchemeRequest* request)
        : shell_(std::move(shell)), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)))
    {
    }
    ~SchemeReply() override
    {
        // A call nobody answered still has to end on the page; GObject refs drop on the main
        // thread.
        auto shell = shell_.lock();
        WebKitURISchemeRequest* request = request_;
        bool answered = answered_;
        if (!shell)
            return;
        shell->post([request, answered] {
            if (!answered)
                refuse(request, 500, "команда не ответила");
            g_object_unref(request);
        });
    }
    void resolve_text(std::string json_text) override { answer(200, std::move(json_text), "application/json"); }
    void reject(const std::string& message) override { answer(400, message, "text/plain; charset=utf-8"); }

private:
    void answer(int status, std::string body, const char* mime)
    {
        {
            std::lock_guard held(mutex_);
            if (answered_)
                return;
            answered_ = true;
        }
        auto shell = shell_.lock();
        if (!shell)
            return;
        WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
        shell->post([request, status, body = std::move(body), mime] {
            finish_bytes(request, status,
                         {{"Access-Control-Allow-Origin", std::string(app_origin)},
                          {"Content-Type", mime},
                          {"Cache-Control", "no-store"}},
                         body);
            g_object_unref(request);
        });
    }

    std::weak_ptr<GtkShell> shell_;
    WebKitURISchemeRequest* request_;
    std::mutex mutex_;
    bool answered_ = false;
};

// ---- shell --------------------------------------------------------------------------------

GtkShell::~GtkShell()
{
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

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    for (const char* scheme : {"kavra-app", "kavra-ipc", "kavra-asset"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context_, "kavra-app", on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, "kavra-ipc", on_ipc_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, "kavra-asset", on_asset_scheme, this, nullptr);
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

void GtkShell::post(std::function<void()> work)
{
    std::lock_guard held(queue_mutex_);
    queue_.push_back(std::move(work));
    if (!drain_source_) {
        drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
    }
}

gboolean GtkShell::drain(gpointer self)
{
    auto* shell = static_cast<GtkShell*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard held(shell->queue_mutex_);
        batch.swap(shell->queue_);
        shell->drain_source_ = 0;
    }
    for (auto& work : batch)
        work();
    return G_SOURCE_REMOVE;
}

void GtkShell::emit_text(std::string_view name, const std::string& payload_text)
{
    // Spliced as text so the payload keeps its member order.
    std::string envelope = R"({"k":"e","n":)" + dump_compact(Json(std::string(name))) + R"(,"p":)" + payload_text + "}";
    std::string script = "window.__KAVRA_DELIVER__&&window.__KAVRA_DELIVER__(JSON.parse(" + literal(envelope) + "));";
    std::weak_ptr<GtkShell> weak = weak_from_this();
    post([weak, script = std::move(script)] {
        auto shell = weak.lock();
        if (!shell)
            return;
        for (auto& [label, window] : shell->windows_)
            window->deliver(script);
    });
}

// Pages see the theme through prefers-color-scheme, which WebKit takes from GTK's dark-theme
// preference.
void GtkShell::set_theme(std::optional<bool> dark)
{
    auto apply = [](bool is_dark) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", is_dark ? TRUE : FALSE, nullptr);
    };
    follow_desktop_theme_ = !dark;
    if (dark) {
        apply(*dark);
        return;
    }
    if (!desktop_theme_) {
        desktop_theme_ = linux_shell::watch_color_scheme([this, apply](linux_shell::ColorScheme scheme) {
            if (follow_desktop_theme_)
                apply(scheme == linux_shell::ColorScheme::dark);
        });
    }
    apply(desktop_theme_->current() == linux_shell::ColorScheme::dark);
}

void GtkShell::send_to_page(std::weak_ptr<GtkWebWindow> window, std::uint64_t page_load, std::string script)
{
    post([window = std::move(window), page_load, script = std::move(script)] {
        auto target = window.lock();
        if (target && target->page_load() == page_load)
            target->deliver(script);
    });
}

void GtkShell::on_app_scheme(WebKitURISchemeRequest* request, gpointer self)
{
    auto* shell = static_cast<GtkShell*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    SchemeAnswer answer = shell->host_->serve_page(uri ? uri : "");
    finish_bytes(request, answer.status, answer.headers, answer.body);
}

void GtkShell::on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self)
{
    auto* shell = static_cast<GtkShell*>(self);
    // The only pages that may call: app pages of the program's own two windows.
    auto origin = header(request, "Origin");
    auto window = shell->window_of(webkit_uri_scheme_request_get_web_view(request));
    bool trusted = origin && *origin == app_origin && window &&
                   (window->label() == "main" || window->label() == "quick");
    if (!trusted) {
        refuse(request, 403, "вызов не из окна приложения");
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    std::string_view verb = method ? method : "GET";
    if (verb == "OPTIONS") {
        finish_bytes(request, 204,
                     {{"Access-Control-Allow-Origin", std::string(app_origin)},
                      {"Access-Control-Allow-Methods", "POST"},
                      {"Access-Control-Allow-Headers", "content-type, x-name, x-mime"},
                      {"Access-Control-Max-Age", "600"},
                      {"Content-Type", "text/plain"}},
                     "");
        return;
    }
    if (verb != "POST") {
        refuse(request, 405, "ожидался POST");
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = percent_decode(raw_path && raw_path[0] == '/' ? raw_path + 1 : (raw_path ? raw_path : ""));
    std::string body = read_body(request);

    if (path.starts_with(window_ops_prefix)) {
        auto args = parse_json(body);
        window->window_op(std::string_view(path).substr(window_ops_prefix.size()),
                          args && args->is_object() ? *args : Json::object());
        finish_bytes(request, 200,
                     {{"Access-Control-Allow-Origin", std::string(app_origin)}, {"Content-Type", "application/json"}},
                     "null");
        return;
    }

    BridgeRequest call;
    call.command = path;
    call.window = window->label();
    call.body = std::move(body);
    auto type = header(request, "Content-Type");
    call.raw = type && type->starts_with("application/octet-stream");
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value)) {
            std::string lower = name;
            for (auto& c : lower)
                c = static_cast<char>(g_ascii_tolower(c));
            call.headers[lower] = value;
        }
    }
    call.page = std::make_shared<PageOfView>(shell->weak_from_this(), window, window->page_load());
    call.reply = std::make_shared<SchemeReply>(shell->weak_from_this(), request);
    shell->host_->call(std::move(call));
}

// Attachments are read on a thread of their own and streamed through a pipe, so a file of any
// size passes in bounded memory and the main thread never waits on the disk.
void GtkShell::on_asset_scheme(WebKitURISchemeRequest* request, gpointer self)
{
    auto* shell = static_cast<GtkShell*>(self);
    std::string uri = webkit_uri_scheme_request_get_uri(request) ? webkit_uri_scheme_request_get_uri(request) : "";
    auto range = header(request, "Range");
    auto weak = shell->weak_from_this();
    g_object_ref(request);
    std::thread([weak, request, uri, range, host = shell->host_] {
        SchemeAnswer answer = host->serve_attachment(uri, range);
        auto shell = weak.lock();
        if (!shell) {
            return;
        }
        if (!answer.stream) {
            shell->post([request, answer = std::move(answer)] {
                finish_bytes(request, answer.status, answer.headers, answer.body);
                g_object_unref(request);
            });
            return;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            shell->post([request] {
                refuse(request, 500, "не удалось передать файл");
                g_object_unref(request);
            });
            return;
        }
        int status = answer.status;
        auto headers = answer.headers;
        auto length = static_cast<gint64>(answer.stream_length);
        int read_end = fds[0];
        shell->post([request, read_end, status, headers, length] {
            GInputStream* stream = g_unix_input_stream_new(read_end, TRUE);
            finish(request, status, headers, stream, length);
            g_object_unref(stream);
            g_object_unref(request);
        });
        shell.reset();
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            auto got = answer.stream(std::span<char>(buffer.data(), buffer.size()));
            if (!got || *got == 0)
                break;
            std::size_t sent = 0;
            bool broken = false;
            while (sent < *got) {
                ssize_t n = ::write(fds[1], buffer.data() + sent, *got - sent);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    broken = true;
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            if (broken)
                break;
        }
        ::close(fds[1]);
    }).detach();
}

void GtkShell::on_download(WebKitWebContext*, WebKitDownload* download, gpointer self)
{
    auto* shell = static_cast<GtkShell*>(self);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!shell->host_->download(uri ? uri : "", ""))
        webkit_download_cancel(download);
}

}  // namespace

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
    auto shell = std::make_shared<GtkShell>(std::move(host), std::move(settings));
    if (auto ready = shell->init(); !ready)
        return std::move(ready).error();
    return std::shared_ptr<DesktopShell>(shell);
}

}  // namespace kavra::platform
