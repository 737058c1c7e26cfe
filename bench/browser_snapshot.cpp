// The agent's browser from nothing to a page the model can read: a cold launch of Chromium
// with a fresh profile, `open` of a local page with 5,000 elements and `snapshot` of it,
// through the Browser tool with the program's own timing. The peer, in the same run, is the
// same Chromium doing the least a one-shot reader can do with that page:
// `chromium --headless --no-sandbox --dump-dom` with its own fresh profile. Both are timed by
// the wall clock (a browser is several processes), best of a few rounds, so the figure is the
// launch and page work, not the machine's load. The close after our snapshot is not timed:
// the model has its text by then. Aim: at most 1.5x. A smoke run takes one round on a page of
// 50 elements.

#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "browser/browser.hpp"
#include "browser/browser_test_support.hpp"
#include "agent/tools/browser/browser_tool.hpp"
#include "core/runtime.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::bench::browser_snapshot {

namespace asio = boost::asio;

const int elements = full_or_smoke(5000, 50);
const int rounds = full_or_smoke(5, 1);

// A mix of what the snapshot numbers (buttons, links, fields, boxes, lists) and what it only
// reads as text, so both the marking and the text paths carry weight.
std::string fixture_page()
{
    std::string body;
    for (int i = 0; i < elements; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 5) {
        case 0: body += "<button>Кнопка " + n + "</button>"; break;
        case 1: body += "<a href=\"/item/" + n + "\">Ссылка " + n + "</a>"; break;
        case 2: body += "<input name=f" + n + " placeholder=\"поле " + n + "\">"; break;
        case 3: body += "<label><input type=checkbox>флажок " + n + "</label>"; break;
        default: body += "<p>Абзац текста номер " + n + ", чтобы странице было что читать.</p>"; break;
        }
    }
    return "<!doctype html><html><head><meta charset=utf-8><title>Пять тысяч</title></head><body>" + body
           + "</body></html>";
}

// The inputs are built outside the coroutine: GCC 12 miscompiles braced JSON lists inside one.
asio::awaitable<agent::ToolOutcome> open_and_snapshot(browser::Browser& browser, Json open, Json snapshot)
{
    auto opened = co_await agent::browser_tool(browser, "bench", std::move(open));
    if (opened.is_error)
        co_return opened;
    co_return co_await agent::browser_tool(browser, "bench", std::move(snapshot));
}

// One cold round of ours; negative when the snapshot failed.
double our_round(Runtime& runtime, const std::string& url, std::size_t& text_size)
{
    const auto dir = bench::scratch_folder("kavra-bench-browser");
    double seconds = -1.0;
    {
        browser::Browser browser(dir / "browser", Timing{}, runtime);
        const auto start = bench::Clock::now();
        const auto outcome = test::run_task(runtime, open_and_snapshot(browser, Json{{"action", "open"}, {"url", url}},
                                                                   Json{{"action", "snapshot"}}));
        seconds = bench::seconds_since(start);
        if (outcome.is_error) {
            std::fprintf(stderr, "snapshot: %s\n", outcome.text.c_str());
            seconds = -1.0;
        }
        text_size = outcome.text.size();
        test::run_task(runtime, test::run_void(browser.close()));
    }
    std::filesystem::remove_all(dir);
    return seconds;
}

double their_round(const std::string& url, std::size_t& dom_size)
{
    const auto dir = bench::scratch_folder("kavra-bench-chromium");
    const std::string out = (dir / "dom.html").string();
    std::string command = "/usr/bin/chromium --headless";
    if (::geteuid() == 0)
        command += " --no-sandbox";
    command += " --user-data-dir=" + (dir / "profile").string() + " --dump-dom " + url + " > " + out + " 2>/dev/null";
    const auto start = bench::Clock::now();
    bench::run_shell(command);
    const double seconds = bench::seconds_since(start);
    std::error_code ec;
    dom_size = static_cast<std::size_t>(std::filesystem::file_size(out, ec));
    std::filesystem::remove_all(dir);
    return dom_size > 0 ? seconds : -1.0;
}

int run(int, char**)
{
    const std::string html = fixture_page();
    test::ScriptedHttpServer server(
        [&](const test::RecordedRequest&, std::size_t) { return test::ScriptedReply::text(200, html, "text/html; charset=utf-8"); });
    const std::string url = server.base() + "/";
    Runtime runtime(Runtime::Threads{2, 2});

    double ours = 1e9;
    double theirs = 1e9;
    std::size_t text_size = 0;
    std::size_t dom_size = 0;
    // Alternate the two so a spell of load hits both alike.
    for (int i = 0; i < rounds; ++i) {
        const double our = our_round(runtime, url, text_size);
        const double their = their_round(url, dom_size);
        if (our < 0 || their < 0) {
            std::fprintf(stderr, "a round failed (ours %.3f, chromium %.3f)\n", our, their);
            return 1;
        }
        ours = std::min(ours, our);
        theirs = std::min(theirs, their);
    }
    std::printf("browser_snapshot: %d elements, %zu bytes of page\n", elements, html.size());
    std::printf("  ours (launch, open, snapshot): %.3f s, %zu bytes of text\n", ours, text_size);
    std::printf("  chromium --headless --dump-dom: %.3f s, %zu bytes of DOM\n", theirs, dom_size);
    std::printf("  ratio_vs_chromium_dump_dom = %.2fx (aim <= 1.5x)\n", ours / theirs);
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::browser_snapshot
