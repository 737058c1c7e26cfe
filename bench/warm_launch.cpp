// From a launch to the main window on screen: the program, started with a fresh home folder
// once (cold) and then again and again on it (warm), against the least a WebKitGTK program does
// to put the same front end on screen: this file built again as a bare program of its own
// (linked with GTK and WebKit alone, so it maps no library the benchmark executable links for
// the other benchmarks) that makes one window with one web view, loads the same pages unpacked
// from a custom scheme and maps the window on the page's load-finished. The time ends at the X server's MapNotify of a window
// whose _NET_WM_PID is the launched process, watched on the root window, so no polling adds to
// it. Prints the medians of the warm launches and the ratio; aim: the program within 1 s. Needs
// a display (run under xvfb-run -a) and the program's path in KAVRA_PROGRAM. A smoke run makes
// one warm launch of each.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/bench_support.hpp"
#ifndef KAVRA_BARE_PEER
#include "support/bench_program.hpp"
#include "support/x11_window.hpp"
#endif

#ifndef KAVRA_SOURCE_DIR
#define KAVRA_SOURCE_DIR "."
#endif

extern char** environ;

namespace kavra::bench::warm_launch {

// ---- the bare peer -----------------------------------------------------------------------

std::map<std::string, std::string> peer_files;

const char* mime_of(const std::string& path)
{
    if (path.ends_with(".html"))
        return "text/html";
    if (path.ends_with(".js"))
        return "text/javascript";
    if (path.ends_with(".css"))
        return "text/css";
    if (path.ends_with(".woff2"))
        return "font/woff2";
    return "application/octet-stream";
}

void serve_peer_file(WebKitURISchemeRequest* request, gpointer)
{
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/index.html";
    auto found = peer_files.find(path);
    if (found == peer_files.end()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(found->second.data(),
                                                               static_cast<gssize>(found->second.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(found->second.size()), mime_of(path));
    g_object_unref(stream);
}

void show_on_load(WebKitWebView*, WebKitLoadEvent event, gpointer window)
{
    if (event == WEBKIT_LOAD_FINISHED)
        gtk_widget_show(GTK_WIDGET(window));
}

int run_peer(const std::filesystem::path& dist, const std::filesystem::path& data)
{
    ::setenv("GDK_BACKEND", "x11", 1);
    if (!gtk_init_check(nullptr, nullptr))
        return 1;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
        if (entry.is_regular_file())
            peer_files["/" + std::filesystem::relative(entry.path(), dist).generic_string()] = read_file(entry.path());
    }
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", data.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "peer");
    webkit_web_context_register_uri_scheme(context, "peer", serve_peer_file, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(show_on_load), window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "peer://localhost/index.html");
    gtk_main();
    return 0;
}

#ifndef KAVRA_BARE_PEER

// ---- the launcher ------------------------------------------------------------------------

const int warm_rounds = full_or_smoke(9, 1);

// The shared libraries a process has mapped (each file once).
int mapped_libraries(pid_t pid)
{
    std::string maps = read_file("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> libraries;
    std::size_t at = 0;
    while (at < maps.size()) {
        std::size_t end = maps.find('\n', at);
        if (end == std::string::npos)
            end = maps.size();
        std::string_view line(maps.data() + at, end - at);
        if (auto slash = line.find('/'); slash != std::string_view::npos) {
            std::string_view path = line.substr(slash);
            if (path.find(".so") != std::string_view::npos)
                libraries.emplace(path);
        }
        at = end + 1;
    }
    return static_cast<int>(libraries.size());
}

// The libraries mapped when the last launch's window was mapped.
int last_libraries = 0;

// Seconds from spawning `argv` to the MapNotify of a window of that process; -1 after 30 s. The
// process gets this one's environment with `extra_env` ("NAME=value") put over it: a variable
// given twice would leave the child with the first. Leaves the count of the libraries the
// process had mapped by then in `last_libraries`.
double launch_to_map(Display* display, std::vector<std::string> argv, const std::vector<std::string>& extra_env)
{
    std::vector<std::string> env_text = extra_env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view item = *entry;
        const bool overridden = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& own) {
            return item.starts_with(own.substr(0, own.find('=') + 1));
        });
        if (!overridden)
            env_text.emplace_back(item);
    }
    std::vector<char*> env;
    for (auto& item : env_text)
        env.push_back(item.data());
    env.push_back(nullptr);
    std::vector<char*> args;
    for (auto& item : argv)
        args.push_back(item.data());
    args.push_back(nullptr);

    Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, True);  // drops the events of earlier launches

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    auto start = Clock::now();
    int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;

    double seconds = -1;
    while (seconds < 0 && Clock::now() - start < std::chrono::seconds(30)) {
        if (!XPending(display)) {
            pollfd ready{ConnectionNumber(display), POLLIN, 0};
            ::poll(&ready, 1, 100);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && window_pid(display, event.xmap.window) == pid)
            seconds = kavra::bench::seconds_since(start);
    }
    if (seconds >= 0)
        last_libraries = mapped_libraries(pid);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return seconds;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

int run(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::filesystem::path dist = std::filesystem::path(KAVRA_SOURCE_DIR) / "web" / "dist";
    if (!std::filesystem::exists(dist / "index.html"))
        dist = std::filesystem::path(KAVRA_SOURCE_DIR) / "tests" / "fixtures" / "web";

    const char* program = std::getenv("KAVRA_PROGRAM");
    if (!program || !*program) {
        std::printf("set KAVRA_PROGRAM to the program to time its launch\n");
        return 0;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::printf("no display: run under xvfb-run -a\n");
        return 1;
    }
    std::filesystem::path folder = kavra::bench::scratch_folder("kavra-bench-launch");
    std::filesystem::path home = folder / "home";
    std::filesystem::create_directories(home);

    const std::vector<std::string> program_env{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string()};
    // The peer runs WebKit the way the program sets it up on this platform.
    const std::vector<std::string> peer_env{"WEBKIT_DISABLE_DMABUF_RENDERER=1"};
    auto launch_program = [&] { return launch_to_map(display, {program}, program_env); };
    auto launch_peer = [&] {
        return launch_to_map(display, {KAVRA_BARE_PEER_PROGRAM, dist.string(), (folder / "peer").string()}, peer_env);
    };

    double cold = launch_program();
    (void)launch_peer();
    std::vector<double> ours, peers;
    int our_libraries = 0, peer_libraries = 0;
    for (int i = 0; i < warm_rounds; ++i) {
        ours.push_back(launch_program());
        our_libraries = last_libraries;
        peers.push_back(launch_peer());
        peer_libraries = last_libraries;
    }
    double warm = median(ours);
    double bare = median(peers);
    std::printf("%s\n", program);
    std::printf("launch to the main window mapped: first %.0f ms; warm, median of %d: %.0f ms (aim: within 1000 ms)\n",
                cold * 1000, warm_rounds, warm * 1000);
    std::printf("bare WebKitGTK window showing the same pages, median of %d: %.0f ms\n", warm_rounds, bare * 1000);
    std::printf("program / bare = %.2f\n", warm / bare);
    std::printf("shared libraries mapped when the window maps: program %d, bare %d\n", our_libraries, peer_libraries);
    XCloseDisplay(display);
    kavra::bench::remove_window_scratch(folder);
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

#endif  // KAVRA_BARE_PEER

}  // namespace kavra::bench::warm_launch

#ifdef KAVRA_BARE_PEER
// The bare peer: `<pages folder> <data folder>`.
int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    return kavra::bench::warm_launch::run_peer(argv[1], argv[2]);
}
#endif
