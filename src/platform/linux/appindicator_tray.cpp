// The tray icon as a StatusNotifierItem through libayatana-appindicator.
//
// An indicator has no left click and no tooltip: hosts show its menu on any click, and its
// title stands in for the tooltip. The one icon event besides the menu is the secondary
// activation (a middle click in most hosts), which reaches the handlers as a left release,
// the click that opens the main window elsewhere.
//
// The indicator connects to the session bus and to the host by itself, in the background:
// without a bus or a host it still exists and attaches when a host appears, so building
// never fails for want of either.
//
// libayatana-appindicator (with its D-Bus menu and indicator libraries) is opened when the
// indicator is first made, once the session bus has answered, not when the program loads:
// the first window does not wait for it. Without the library the menu stays unreachable and
// the program says so once on the standard error stream; the rest of the program runs on.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <utility>

#include "core/atomic_file.hpp"
#include "core/shared_library.hpp"
#include "core/timing.hpp"
#include "platform/linux/window_icon.hpp"
#include "platform/tray.hpp"

namespace kavra::platform {

namespace {

// The icon file's folder is named after the application, like its desktop entry.
constexpr const char* app_identifier = "app.kavra.desktop";
constexpr const char* indicator_id = "main";
constexpr const char* tray_title = "Кавра";
constexpr int icon_size_px = 32;

// Where a click on one item goes. Owned by the item's signal connection.
struct ItemClick {
    std::shared_ptr<const TrayHandlers> handlers;
    std::string id;
};

// The click arrives from GTK's C code: nothing may unwind through it.
void on_item_activate(GtkMenuItem*, gpointer data)
{
    auto* click = static_cast<ItemClick*>(data);
    try {
        if (click->handlers->menu)
            click->handlers->menu(click->id);
    } catch (...) {
        g_warning("tray menu handler failed for \"%s\"", click->id.c_str());
    }
}

void on_secondary_activate(GtkMenuItem*, gpointer data)
{
    const auto& handlers = *static_cast<std::shared_ptr<const TrayHandlers>*>(data);
    try {
        if (handlers->icon)
            handlers->icon(TrayIconEvent{TrayIconAction::release, TrayButton::left});
    } catch (...) {
        g_warning("tray icon handler failed");
    }
}

void free_icon_handlers(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<const TrayHandlers>*>(data); }

void free_item_click(gpointer data, GClosure*) { delete static_cast<ItemClick*>(data); }

// An item the program keeps; it holds its widget, which outlives the menu's own reference
// when the menu is replaced.
class GtkTrayItem final : public TrayItem {
public:
    GtkTrayItem(GtkWidget* item, gulong activate_handler)
        : item_(GTK_MENU_ITEM(g_object_ref(item))), activate_handler_(activate_handler)
    {
    }
    ~GtkTrayItem() override { g_object_unref(item_); }
    GtkTrayItem(const GtkTrayItem&) = delete;
    GtkTrayItem& operator=(const GtkTrayItem&) = delete;

    void set_checked(bool checked) override
    {
        if (!GTK_IS_CHECK_MENU_ITEM(item_))
            return;
        // GTK changes a mark by activating the item: the program's own change must not come
        // back to it as a click.
        g_signal_handler_block(item_, activate_handler_);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item_), checked ? TRUE : FALSE);
        g_signal_handler_unblock(item_, activate_handler_);
    }

    void set_text(const std::string& text) override { gtk_menu_item_set_label(item_, text.c_str()); }

private:
    GtkMenuItem* item_;
    gulong activate_handler_;
};

// The icon as a file of its own that only this user can read: hosts load an indicator's
// icon by path. An empty path when it cannot be written.
std::string write_icon_file()
{
    std::string png = linux_shell::window_icon_png(icon_size_px);
    if (png.empty())
        return {};
    std::filesystem::path folder = std::filesystem::path(g_get_user_cache_dir()) / app_identifier;
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
        return {};
    auto path = folder / "tray-icon.png";
    AtomicWriteOptions options;
    options.access = FileAccess::owner_only;
    options.durability = Durability::cached;
    if (!write_file_atomic(path, png, options))
        return {};
    return path.string();
}

class AppIndicatorTray final : public TrayBuilder {
public:
    Result<TrayMenu> build(bool shortcut_checked, bool autostart_checked, TrayHandlers handlers) override;

private:
    // Adds an item of the menu whose clicks go to `handlers->menu` with `id`; returns the
    // handler's id, which blocks the item's clicks while the program changes its mark.
    static gulong add_item(GtkWidget* menu, GtkWidget* item, const char* id,
                           const std::shared_ptr<const TrayHandlers>& handlers);
};

gulong AppIndicatorTray::add_item(GtkWidget* menu, GtkWidget* item, const char* id,
                                  const std::shared_ptr<const TrayHandlers>& handlers)
{
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new ItemClick{handlers, id},
                                 free_item_click, GConnectFlags{});
}

// How many times in a row an indicator that a present host never took is made again.
constexpr int max_remakes = 3;

// The process's one indicator and what it is made of. It lives until the process ends; a later
// build replaces it. Main thread only.
struct IndicatorState {
    unsigned build = 0;
    GtkWidget* menu = nullptr;
    GtkWidget* secondary = nullptr;
    std::string icon_name;
    AppIndicator* indicator = nullptr;
    guint host_watch = 0;
    guint recheck = 0;
    int remakes = 0;
    bool registered = false;  // the host has taken the current indicator
};

IndicatorState* current_state = nullptr;
unsigned latest_build = 0;
// The session bus the indicator shares, held for the process.
GDBusConnection* session_bus = nullptr;

// The functions of libayatana-appindicator the tray calls.
struct Indicators {
    decltype(&::app_indicator_new) make;
    decltype(&::app_indicator_set_title) set_title;
    decltype(&::app_indicator_set_icon_full) set_icon_full;
    decltype(&::app_indicator_set_menu) set_menu;
    decltype(&::app_indicator_set_secondary_activate_target) set_secondary_activate_target;
    decltype(&::app_indicator_set_status) set_status;
};

Result<Indicators> load_indicators()
{
    auto library = SharedLibrary::open("libayatana-appindicator3.so.1", "libayatana-appindicator3-1");
    if (!library)
        return std::move(library).error();
    Indicators api{};
    std::optional<Error> failed;
    library->take(api.make, "app_indicator_new", failed);
    library->take(api.set_title, "app_indicator_set_title", failed);
    library->take(api.set_icon_full, "app_indicator_set_icon_full", failed);
    library->take(api.set_menu, "app_indicator_set_menu", failed);
    library->take(api.set_secondary_activate_target, "app_indicator_set_secondary_activate_target", failed);
    library->take(api.set_status, "app_indicator_set_status", failed);
    if (failed)
        return std::move(*failed);
    return api;
}

// The library's functions, opened on the first call (main thread only); none when it is
// missing, which is reported here once.
const Indicators* indicators()
{
    static const std::optional<Indicators> loaded = [] () -> std::optional<Indicators> {
        auto api = load_indicators();
        if (!api) {
            std::fprintf(stderr, "значок в трее: %s\n", api.error().message.c_str());
            return std::nullopt;
        }
        return *api;
    }();
    return loaded ? &*loaded : nullptr;
}

void drop_indicator(IndicatorState& state)
{
    if (!state.indicator)
        return;
    g_signal_handlers_disconnect_by_data(state.indicator, &state);
    indicators()->set_status(state.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(state.indicator);
    state.indicator = nullptr;
}

void cancel_recheck(IndicatorState& state)
{
    if (state.recheck)
        g_source_remove(state.recheck);
    state.recheck = 0;
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data)
{
    auto& state = *static_cast<IndicatorState*>(data);
    state.registered = connected;
    if (connected)
        cancel_recheck(state);
}

void make_indicator(IndicatorState& state)
{
    drop_indicator(state);
    state.registered = false;
    const Indicators* api = indicators();
    if (!api)
        return;
    const char* icon_name = state.icon_name.c_str();
    state.indicator = api->make(indicator_id, icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    api->set_title(state.indicator, tray_title);
    api->set_icon_full(state.indicator, icon_name, tray_title);
    api->set_menu(state.indicator, GTK_MENU(state.menu));
    api->set_secondary_activate_target(state.indicator, state.secondary);
    api->set_status(state.indicator, APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(state.indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed),
                     &state);
}

void schedule_recheck(IndicatorState& state);

gboolean on_recheck(gpointer data)
{
    auto& state = *static_cast<IndicatorState*>(data);
    state.recheck = 0;
    if (!state.registered && state.remakes < max_remakes) {
        ++state.remakes;
        make_indicator(state);
        schedule_recheck(state);
    }
    return G_SOURCE_REMOVE;
}

void schedule_recheck(IndicatorState& state)
{
    cancel_recheck(state);
    auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(Timing::defaults().desktop_call);
    state.recheck = g_timeout_add(static_cast<guint>(bound.count()), on_recheck, &state);
}

// The indicator fetches its session-bus connection and looks for the host at the same time;
// when the host's answer arrives before the connection, it never registers with that host and
// waits for the host to come back. So while a host is present, an indicator that the host has
// not taken within one desktop call is made again.
void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data)
{
    auto& state = *static_cast<IndicatorState*>(data);
    state.remakes = 0;
    if (!state.registered)
        schedule_recheck(state);
}

void on_host_vanished(GDBusConnection*, const gchar*, gpointer data)
{
    cancel_recheck(*static_cast<IndicatorState*>(data));
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (error)
        g_error_free(error);
    if (bus) {
        if (session_bus)
            g_object_unref(session_bus);
        session_bus = bus;
    }
    if (!current_state || current_state->build != GPOINTER_TO_UINT(data))
        return;
    // Without a bus the indicator is made all the same: it waits for none and shows nothing.
    make_indicator(*current_state);
    if (bus)
        current_state->host_watch =
            g_bus_watch_name_on_connection(session_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           on_host_appeared, on_host_vanished, current_state, nullptr);
}

void replace_state(IndicatorState* next)
{
    if (IndicatorState* old = current_state) {
        if (old->host_watch)
            g_bus_unwatch_name(old->host_watch);
        cancel_recheck(*old);
        drop_indicator(*old);
        g_object_unref(old->menu);
        g_object_unref(old->secondary);
        delete old;
    }
    current_state = next;
}

Result<TrayMenu> AppIndicatorTray::build(bool shortcut_checked, bool autostart_checked, TrayHandlers handlers)
{
    auto shared = std::make_shared<const TrayHandlers>(std::move(handlers));
    GtkWidget* menu = gtk_menu_new();

    auto plain = [&](const char* id, const char* text) {
        GtkWidget* item = gtk_menu_item_new_with_label(text);
        return std::pair{item, add_item(menu, item, id, shared)};
    };
    auto check = [&](const char* id, const char* text, bool checked) {
        GtkWidget* item = gtk_check_menu_item_new_with_label(text);
        // Set before the click handler exists: the initial mark is no click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked ? TRUE : FALSE);
        return std::pair{item, add_item(menu, item, id, shared)};
    };
    auto separator = [&] {
        GtkWidget* item = gtk_separator_menu_item_new();
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    };

    plain("show", "Открыть «Кавра»");
    auto [quick, quick_handler] = plain("quick", "Быстрый вопрос\tAlt+Space");
    plain("new-chat", "Новый чат");
    separator();
    auto [shortcut, shortcut_handler] =
        check("shortcut", "Быстрый вопрос по Alt+Space", shortcut_checked);
    auto [autostart, autostart_handler] =
        check("autostart", "Запускать при входе в систему", autostart_checked);
    auto [update, update_handler] = plain("update", "Проверить обновления…");
    separator();
    plain("quit", "Выйти из «Кавры»");

    // The indicator activates its secondary target only when that item is visible and sits in
    // its menu, possibly in a submenu. A hidden item whose submenu holds the visible target
    // keeps the target out of every host's menu (hosts skip hidden items with what they hold).
    GtkWidget* holder = gtk_menu_item_new();
    GtkWidget* holder_menu = gtk_menu_new();
    GtkWidget* secondary = gtk_menu_item_new();
    gtk_widget_show(secondary);
    gtk_menu_shell_append(GTK_MENU_SHELL(holder_menu), secondary);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(holder), holder_menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), holder);
    g_signal_connect_data(secondary, "activate", G_CALLBACK(on_secondary_activate),
                          new std::shared_ptr<const TrayHandlers>(shared), free_icon_handlers, GConnectFlags{});

    std::string icon = write_icon_file();
    // Without the file, a themed icon of the application's name (its desktop entry's icon)
    // keeps the menu reachable.
    const char* icon_name = icon.empty() ? app_identifier : icon.c_str();

    // Made once the session bus has answered: with the bus connected, the indicator's own
    // connection is usually ready before it hears from the host.
    auto* state = new IndicatorState{++latest_build, GTK_WIDGET(g_object_ref_sink(menu)),
                                     GTK_WIDGET(g_object_ref(secondary)), icon_name};
    replace_state(state);
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, GUINT_TO_POINTER(state->build));

    return TrayMenu{std::make_shared<GtkTrayItem>(shortcut, shortcut_handler),
                    std::make_shared<GtkTrayItem>(autostart, autostart_handler),
                    std::make_shared<GtkTrayItem>(update, update_handler),
                    std::make_shared<GtkTrayItem>(quick, quick_handler)};
}

}  // namespace

std::unique_ptr<TrayBuilder> make_tray_builder() { return std::make_unique<AppIndicatorTray>(); }

}  // namespace kavra::platform
