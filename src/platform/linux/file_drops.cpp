// Files dragged onto a web window from outside, handed to its page.
//
// onDragDrop listeners as enter, over, leave and drop steps with the local paths it names;
// drags inside the page stay WebKit's. GTK announces a leave just before each drop, so a leave
// is sent from an idle callback, once it is clear that no drop followed.


#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/gtk_web_window.hpp"

namespace kavra::platform::linux_shell {

namespace {

GdkAtom uri_list_atom()
{
    return gdk_atom_intern_static_string("text/uri-list");
}

}  // namespace

// Tells whether a drag is this window's to handle. One that started in this same view is left to
// WebKit; a drag from another application has no source widget here and goes on to the check for a
// URI list.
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

// Sends the step with the current paths and position, so callers must set those first and call
// `end_drag` afterwards. The JSON travels as a string literal that the page parses; the `&&` makes
// it a no-op on a page without the receiver.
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

// Leaves a queued idle leave alone: when it runs it finds `drag_active_` false and sends nothing.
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
    // The pointer came back before the idle callback ran, so the leave is withdrawn and the drag
    // simply goes on.
    if (window->drag_leave_source_) {
        g_source_remove(window->drag_leave_source_);
        window->drag_leave_source_ = 0;
    }
    window->drag_x_ = x;
    window->drag_y_ = y;
    if (!window->drag_active_) {
        window->drag_active_ = true;
        // The paths arrive asynchronously. Until they do, motion only updates the position, so
        // "enter" precedes the first "over" and carries the latest coordinates.
        window->drag_fetching_ = true;
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
    } else if (!window->drag_fetching_) {
        window->send_drag("over");
    }
    // A handler that returns TRUE must state the action for each motion; returning FALSE above
    // leaves the drag to WebKit.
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
    // Returning `G_SOURCE_REMOVE` destroys this source, so its id must not stay behind for
    // `on_drag_motion` to remove.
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
    // Marks the leave GTK has just announced as part of a drop: the idle callback sees this flag
    // and keeps the paths and state for the data still to come.
    window->drag_dropping_ = true;
    window->drag_x_ = x;
    window->drag_y_ = y;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    // TRUE takes on the duty to finish the drag, which `on_drag_data_received` does once the data
    // is in.
    return TRUE;
}

void GtkWebWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                         guint, guint time, gpointer self)
{
    auto* window = static_cast<GtkWebWindow*>(self);
    // Data this window did not ask for passes on to the other handlers; what it did ask for is
    // stopped here, so they do not process it as well.
    if (!window->drag_fetching_ && !window->drag_dropping_)
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** uri = uris; *uri; ++uri) {
            // A URI that is not a local file, such as an https one, gives no path and is skipped,
            // so the list may be shorter than the selection or empty. The step is sent all the
            // same.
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
    // The arguments report success and no deletion: the source must keep its files, as the page
    // only received their paths.
    gtk_drag_finish(context, TRUE, FALSE, time);
    window->end_drag();
}

}  // namespace kavra::platform::linux_shell
