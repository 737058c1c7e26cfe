/*
 * Saves a window's geometry and flags to a JSON file keyed by window label, and puts them back
 * later. Saving reads the file, replaces this label's entry and writes the whole object again, so
 * the entries of other labels survive. Restoring checks the type of each value before handing it
 * to GTK, so a missing or malformed one leaves that part of the window as it was.
 */
#include <optional>

#include "core/json.hpp"
#include "core/store.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/gtk_web_window.hpp"

namespace kavra::platform::linux_shell {

// Window state: one JSON object per remembered label with size, position, maximized,
// decorations and full screen; visibility is never kept.
void GtkWebWindow::save_state()
{
    if (!window_ || !gtk_widget_get_realized(window_))
        return;
    const auto& path = shell_.settings().window_state_file;
    if (path.empty())
        return;
    // Stays empty when the file can't be read or parsed or its root is not an object; the write
    // below then stores this label alone.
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
    // Both sides must be positive: a stored 800 by 0 sets neither. GTK uses the default size when
    // a window is first shown, so restoring belongs before that.
    if (width && height && *width > 0 && *height > 0)
        gtk_window_set_default_size(window, *width, *height);
    if (x && y)
        gtk_window_move(window, *x, *y);
    if (flag("maximized"))
        gtk_window_maximize(window);
    if (flag("fullscreen"))
        gtk_window_fullscreen(window);
    // Not read through `flag`, which turns a missing key into false: that would strip the
    // decorations from a window whose entry never mentioned them.
    if (auto it = state.find("decorations"); it != state.end() && it->is_boolean())
        gtk_window_set_decorated(window, it->get<bool>());
}

}  // namespace kavra::platform::linux_shell
