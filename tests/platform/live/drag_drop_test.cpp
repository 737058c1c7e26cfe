// Files dragged from another window onto a view: the page's onDragDrop listeners get the
// enter, over, leave and drop steps with the local paths, and the page's engine never sees the
// drag. The pointer is driven with xdotool. Needs a display (run under xvfb-run).

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/live/live_support.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

constexpr const char* drop_page = R"HTML(<!doctype html><html><body style="margin:0;height:100vh"><script>
const k = window.__KAVRA__;
const steps = [];
let engine = 0;
for (const name of ["dragenter", "dragover", "drop"]) document.addEventListener(name, () => { engine++; });
k.onDragDrop((step) => {
  if (step.type === "over" && steps.length && steps[steps.length - 1].type === "over") steps[steps.length - 1] = step;
  else steps.push(step);
  if (step.type === "drop") k.invoke("dropped", { steps, engine, href: location.href });
});
k.invoke("ready", {});
</script></body></html>)HTML";

class DropHost final : public OnePageHost {
public:
    DropHost()
        : OnePageHost(drop_page)
    {
    }
    void call(platform::BridgeRequest request) override
    {
        if (request.command == "ready") {
            request.reply->resolve(Json(nullptr));
            // In from the source, out again, back in, and released over the view.
            std::thread([] {
                (void)std::system(
                    "xdotool mousemove 100 100 sleep 0.3 mousedown 1 sleep 0.2 mousemove 130 130 sleep 0.2 "
                    "mousemove 300 150 sleep 0.2 mousemove 600 150 sleep 0.3 mousemove 620 170 sleep 0.3 "
                    "mousemove 150 150 sleep 0.3 mousemove 120 120 sleep 0.3 mousemove 650 200 sleep 0.3 "
                    "mousemove 660 210 sleep 0.3 mouseup 1");
            }).detach();
        } else if (request.command == "dropped") {
            take_report(request);
        } else {
            OnePageHost::call(std::move(request));
        }
    }
};

// The dragged files, as text/uri-list.
void give_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uris)
{
    gtk_selection_data_set_uris(data, static_cast<gchar**>(uris));
}

TEST(DragDropTest, FileDropsReachTheListenersAndNeverThePage)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    ASSERT_TRUE(platform::init_display());
    TempDir data;
    const std::vector<std::string> paths = {(data.path() / "отчёт за май.txt").string(), (data.path() / "b#1.png").string()};
    std::vector<gchar*> uris;
    for (const auto& path : paths)
        uris.push_back(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    uris.push_back(nullptr);

    auto host = std::make_shared<DropHost>();
    auto shell = platform::make_desktop_shell(host, live_shell_settings(data.path()));
    ASSERT_TRUE(shell);
    host->shell = shell->get();

    // The source: a plain window at the top left, dragging the two files.
    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), box);
    gtk_window_set_default_size(GTK_WINDOW(source), 250, 250);
    gtk_window_move(GTK_WINDOW(source), 0, 0);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uris), uris.data());
    gtk_widget_show_all(source);

    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "drop.html";
    spec.title = "drop";
    spec.width = 500;
    spec.height = 400;
    auto window = (*shell)->create(spec, {});
    ASSERT_TRUE(window);
    (*window)->move(500, 0);
    (*window)->show();
    run_bounded(**shell);

    auto frame = (*window)->frame();
    gtk_widget_destroy(source);
    for (gchar* uri : uris)
        g_free(uri);
    ASSERT_TRUE(frame);

    const Json& report = host->report;
    ASSERT_TRUE(report.is_object()) << "nothing was dropped";
    std::vector<std::string> types;
    for (const auto& step : report["steps"])
        types.push_back(step["type"]);
    EXPECT_EQ(types, (std::vector<std::string>{"enter", "over", "leave", "enter", "over", "drop"})) << report.dump();
    const Json& drop = report["steps"].back();
    EXPECT_EQ(drop["paths"], Json(paths));
    EXPECT_EQ(report["steps"][0]["paths"], Json(paths));
    EXPECT_EQ(drop["x"], 660 - frame->x);
    EXPECT_EQ(drop["y"], 210 - frame->y);
    // The engine saw no drag at all, and the page is still the one that was loaded.
    EXPECT_EQ(report["engine"], 0);
    EXPECT_EQ(report["href"], "kavra-app://localhost/drop.html");
}

}  // namespace
}  // namespace kavra::test
