// A 50 KB answer with 16 code fences and 12 formulas streamed into the message view in a real
// WebKitGTK page, against the same deltas appended to one <pre> in the same kind of page, in one
// run. The pages are the stream bench pages of the front end (web/dist-bench/pages, built by
// `npm run bench:stream` or `vite build --config bench/pages.config.ts`; KAVRA_STREAM_PAGES names
// another folder): a 300-message chat whose last answer grows through the page's run store, the
// same chat as the chat view draws it (its last 20 messages; more come as the reader scrolls up),
// and the bare <pre>. WebKitGTK has no long-task observer, so each page runs a zero-delay timer probe
// while the answer streams and reports the largest gap between two probe runs: the longest time
// the main thread could not take a task. Reported per page: that gap (every run, and the largest),
// the gaps of 50 ms and more, the wall time from the first delta to the frame showing the whole
// answer, and any font face that loaded during the stream (each makes the page lay out all its
// text again); KAVRA_STREAM_WHERE=1 adds where in the answer each large gap fell. Aim: no gap
// over 50 ms in the chat page (16 ms, one frame, is the hope). Needs a display (run under
// xvfb-run -a -s "-screen 0 1600x1000x24"); a smoke run streams the shorter answer of those pages
// once each way, and without the built pages it says so and measures nothing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/live/live_support.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#ifndef KAVRA_SOURCE_DIR
#define KAVRA_SOURCE_DIR "."
#endif

namespace kavra::bench::web_stream {

constexpr std::string_view origin = "kavra-app://localhost";

std::string content_type_of(const std::filesystem::path& path)
{
    const std::string ext = path.extension().string();
    if (ext == ".html")
        return "text/html; charset=utf-8";
    if (ext == ".js")
        return "text/javascript";
    if (ext == ".css")
        return "text/css";
    if (ext == ".woff2" || ext == ".woff")
        return "application/font-woff";
    if (ext == ".ttf")
        return "application/font-sfnt";
    return "application/octet-stream";
}

// Serves the built bench pages from their folder, and takes the page's report.
class PagesHost final : public test::OnePageHost {
public:
    explicit PagesHost(std::filesystem::path root)
        : OnePageHost({}), root_(std::move(root))
    {
    }

    platform::SchemeAnswer serve_page(std::string_view uri) override
    {
        std::string_view path = uri;
        if (path.starts_with(origin))
            path.remove_prefix(origin.size());
        path = path.substr(0, path.find_first_of("?#"));
        while (path.starts_with("/"))
            path.remove_prefix(1);
        std::filesystem::path relative(path);
        bool inside = !relative.empty();
        for (const auto& part : relative)
            inside = inside && part != "..";
        std::string body = inside ? read_file(root_ / relative) : std::string();
        if (body.empty())
            return platform::SchemeAnswer{404, {{"Content-Type", "text/plain"}}, "", {}, 0};
        return platform::SchemeAnswer{200,
                                      {{"Content-Type", content_type_of(relative)},
                                       {"Access-Control-Allow-Origin", std::string(origin)}},
                                      std::move(body),
                                      {},
                                      0};
    }

    void call(platform::BridgeRequest request) override
    {
        if (request.command == "done")
            take_report(request);
        else
            OnePageHost::call(std::move(request));
    }

private:
    std::filesystem::path root_;
};

struct StreamRun {
    double longest_ms = -1;  // below zero: the page never reported
    int over50 = 0;
    double wall_ms = 0;
    std::string top;  // the largest gaps and when they ended, for a look at where they fall
};

StreamRun stream_once(platform::DesktopShell& shell, PagesHost& host, const std::string& page)
{
    host.report = Json();
    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = page;
    spec.title = "bench";
    spec.width = 1200;
    spec.height = 900;
    auto window = shell.create(spec, {});
    if (!window)
        return {};
    (*window)->show();
    test::run_bounded(shell, std::chrono::seconds(full_or_smoke(300, 120)));
    (*window)->destroy();
    StreamRun run;
    const Json& report = host.report;
    if (!report.is_object() || !report.contains("longestMs")) {
        if (report.is_object() && report.contains("error"))
            std::printf("%s: %s\n", page.c_str(), report["error"].get<std::string>().c_str());
        return run;
    }
    run.longest_ms = report["longestMs"].get<double>();
    run.over50 = report["over50"].get<int>();
    run.wall_ms = report["wallMs"].get<double>();
    if (report.contains("top") && report["top"].is_array()) {
        for (const auto& gap : report["top"]) {
            char text[64];
            std::snprintf(text, sizeof text, "%s%.0f ms at %.1f s", run.top.empty() ? "" : ", ", gap.value("gapMs", 0.0),
                          gap.value("atMs", 0.0) / 1000);
            run.top += text;
            // Where in the answer it fell: the answer's last characters the page had been given.
            if (std::getenv("KAVRA_STREAM_WHERE"))
                run.top += " after " + Json(gap.value("after", std::string {})).dump();
        }
    }
    if (report.contains("facesLoaded") && report["facesLoaded"].is_array()) {
        for (const auto& face : report["facesLoaded"])
            run.top += "; face loaded during the stream: " + face.get<std::string>();
    }
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void print_row(const char* name, const std::vector<StreamRun>& runs)
{
    std::vector<double> longest, wall;
    std::string each;
    int over50 = 0;
    for (const auto& run : runs) {
        longest.push_back(run.longest_ms);
        wall.push_back(run.wall_ms);
        over50 += run.over50;
        each += (each.empty() ? "" : ", ") + std::to_string(static_cast<int>(run.longest_ms + 0.5));
    }
    for (const auto& run : runs)
        std::printf("  %s largest gaps of a run (wall %.1f s): %s\n", name, run.wall_ms / 1000, run.top.c_str());
    std::printf("%s longest gap %.0f ms (median %.0f ms; runs %s), gaps of 50 ms or more %d in %zu runs, "
                "wall median %.0f ms\n",
                name, *std::max_element(longest.begin(), longest.end()), median(longest), each.c_str(), over50,
                runs.size(), median(wall));
}

int run(int, char**)
{
    if (!platform::init_display()) {
        std::printf("no display: run under xvfb-run -a\n");
        return 1;
    }
    const char* chosen = std::getenv("KAVRA_STREAM_PAGES");
    std::filesystem::path pages =
        chosen && *chosen ? std::filesystem::path(chosen) : std::filesystem::path(KAVRA_SOURCE_DIR) / "web" / "dist-bench" / "pages";
    if (!std::filesystem::exists(pages / "bench" / "pages" / "stream.html")) {
        std::printf("no stream pages in %s: build them with `cd web && npx vite build --config bench/pages.config.ts`; "
                    "nothing measured\n",
                    pages.c_str());
        return 0;
    }

    std::filesystem::path folder = scratch_folder("kavra-bench-web-stream");
    auto host = std::make_shared<PagesHost>(pages);
    auto shell = platform::make_desktop_shell(host, test::live_shell_settings(folder));
    if (!shell) {
        std::printf("shell: %s\n", shell.error().message.c_str());
        return 1;
    }
    host->shell = shell->get();

    const int rounds = rounds_from_env(5);
    // A smoke run streams the shorter answer: it only shows that the pages still report.
    const std::string query = full_or_smoke<std::string>("?long&probe", "?probe");
    std::vector<StreamRun> chat, view, bare;
    bool failed = false;
    int round = 0;
    for (int i = 0; i < rounds && !failed; ++i) {
        alternate(
            round,
            [&] {
                chat.push_back(stream_once(**shell, *host, "bench/pages/stream.html" + query));
                failed = failed || chat.back().longest_ms < 0;
            },
            [&] {
                bare.push_back(stream_once(**shell, *host, "bench/pages/stream-bare.html" + query));
                failed = failed || bare.back().longest_ms < 0;
                view.push_back(stream_once(**shell, *host, "bench/pages/stream.html" + query + "&view"));
                failed = failed || view.back().longest_ms < 0;
            });
    }
    (*shell).reset();
    remove_window_scratch(folder);
    if (failed) {
        std::printf("a page did not report its stream\n");
        return 1;
    }
    std::printf("%s, zero-delay timer probe in WebKitGTK, %d rounds:\n",
                smoke_run() ? "24 KB answer with 8 code fences and 4 formulas (smoke run)" : "50 KB answer with 16 code fences and 12 formulas",
                rounds);
    print_row("300-message chat:", chat);
    print_row("chat view (20):   ", view);
    print_row("bare <pre>:       ", bare);
    std::printf("aim: no gap over 50 ms in the chat (16 ms hoped)\n");
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::web_stream
