// Round trips of the command bridge against plain HTTP in the same web view: a page calls
// invoke("app_info") 1,000 times in sequence through the real dispatcher, then fetches the same
// JSON 1,000 times from a keep-alive Boost.Beast server on 127.0.0.1. Prints ms per round trip
// for both and the ratio; the aim is at most 1.0. Needs a display (run under xvfb-run). A smoke
// run makes ten round trips of each after two of warm-up.

#include <stdlib.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/app.hpp"
#include "app/assets.hpp"
#include "app/headless.hpp"
#include "host/js_literal.hpp"
#include "app/web_host.hpp"
#include "core/json.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/live/live_support.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// ROUNDS, WARMUP and PEER are placeholders that run() replaces before the page is served, so no
// other word in the script may contain them. Each call is awaited before the next, which makes the
// totals sums of single round trips, and each timed loop has its own warm-up. The sample is
// fetched after both timings. A failure in the script is also sent as bench_result, so the shell
// still quits.
constexpr const char* bench_page = R"HTML(<!doctype html><html><body><script>
const k = window.__KAVRA__;
(async () => {
  const N = ROUNDS;
  const peer = PEER;
  for (let i = 0; i < WARMUP; i++) await k.invoke("app_info");
  let start = performance.now();
  for (let i = 0; i < N; i++) await k.invoke("app_info");
  const bridge = performance.now() - start;
  for (let i = 0; i < WARMUP; i++) await (await fetch(peer)).json();
  start = performance.now();
  for (let i = 0; i < N; i++) await (await fetch(peer)).json();
  const http = performance.now() - start;
  const sample = await k.invoke("app_info");
  await k.invoke("bench_result", { bridge, http, sample: JSON.stringify(sample) });
})().catch((e) => k.invoke("bench_result", { error: String(e) }));
</script></body></html>)HTML";

// The peer: HTTP/1.1 with keep-alive, one thread per connection, the same JSON every time.
class BeastPeer {
public:
    // Port 0 lets the system pick a free port. The acceptor is already listening when the
    // constructor ends, so url() can be used at once. It is built from io_, which therefore has to
    // be declared before it.
    explicit BeastPeer(std::string body) : body_(std::move(body)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0})
    {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { accept(); });
    }
    ~BeastPeer()
    {
        // A shut-down listening socket wakes the blocked accept; closing alone would not.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        // Joining before the close means the accept thread has stopped using the acceptor by the
        // time it is closed.
        thread_.join();
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/app_info"; }

private:
    void accept()
    {
        // Blocks in accept until a client connects; the first error, including the one caused by
        // the destructor's shutdown, ends the thread.
        for (;;) {
            asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec)
                return;
            // The lambda is mutable because its captured socket is moved on into serve(), which
            // then owns the connection and closes it on return.
            std::thread([this, socket = std::move(socket)]() mutable { serve(std::move(socket)); }).detach();
        }
    }
    void serve(asio::ip::tcp::socket socket)
    {
        // The buffer outlives the single request because a read may take in bytes of the next one,
        // which the following pass must start from.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            boost::system::error_code ec;
            http::read(socket, buffer, request, ec);
            // A client that closes the connection also shows up as an error here, and that is the
            // normal end of the thread.
            if (ec)
                return;
            http::response<http::string_body> response{http::status::ok, request.version()};
            response.set(http::field::content_type, "application/json");
            // The page does not come from this server's address, so the web view lets the script
            // read the reply only with this header.
            response.set(http::field::access_control_allow_origin, "*");
            // Keeps the web view from answering a fetch out of its cache, so each one is a real
            // round trip.
            response.set(http::field::cache_control, "no-store");
            response.keep_alive(request.keep_alive());
            response.body() = body_;
            // Sets Content-Length from the body, so it must come after the body is assigned. On a
            // connection that stays open, the length tells the client where the reply ends.
            response.prepare_payload();
            http::write(socket, response, ec);
            if (ec || !request.keep_alive())
                return;
        }
    }

    std::string body_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
};

// Lets the core be built before the shell exists: the core gets this object first, and run() fills
// in shell_ later. Work posted while shell_ is empty is dropped.
class ShellThread final : public host::MainThread {
public:
    void post(std::function<void()> work) override
    {
        if (auto shell = shell_)
            shell->post(std::move(work));
    }
    std::shared_ptr<platform::DesktopShell> shell_;
};

// The program's web host for calls, the bench page for pages, and the result.
class BenchHost final : public platform::WebHost {
public:
    BenchHost(std::shared_ptr<platform::WebHost> real, std::string page) : real_(std::move(real)), page_(std::move(page)) {}
    platform::SchemeAnswer serve_page(std::string_view) override
    {
        // The requested address is ignored, so any page the window asks for is the bench page.
        return platform::SchemeAnswer{200, {{"Content-Type", "text/html; charset=utf-8"}}, page_, {}, 0};
    }
    platform::SchemeAnswer serve_attachment(std::string_view uri, std::optional<std::string> range) override
    {
        return real_->serve_attachment(uri, range);
    }
    void call(platform::BridgeRequest request) override
    {
        // Only bench_result is handled here; app_info and any other command take the real path,
        // which is what gets measured.
        if (request.command != "bench_result") {
            real_->call(std::move(request));
            return;
        }
        // A body that is not JSON leaves the result null, which run() reports as a failed page.
        auto parsed = parse_json(request.body);
        result = parsed ? *parsed : Json();
        // The page's call is answered before the shell is told to quit, and the result is stored
        // before both, since run() reads it once the shell's loop returns.
        request.reply->resolve(Json(nullptr));
        if (shell)
            shell->quit();
    }
    bool allow_main_frame(std::string_view uri) override { return real_->allow_main_frame(uri); }
    bool allow_frame(std::string_view uri) override { return real_->allow_frame(uri); }
    void new_window(std::string_view) override {}
    bool download(std::string_view, std::string_view) override { return false; }

    // Not owned: run() holds the shell and sets this pointer before it creates the window.
    platform::DesktopShell* shell = nullptr;
    Json result;

private:
    std::shared_ptr<platform::WebHost> real_;
    std::string page_;
};

// `text` with every `from` replaced by `to`.
std::string replace(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not expanded again: "a" to "aa" turns "aba" into "aabaa". The searched text must not
    // be empty, as it would match at every position.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The bench serves its own page, so it embeds no front end (support/own_front_end.hpp).
int run(int argc, char** argv)
{
    const int round_trips = full_or_smoke(1000, 10);
    if (!platform::init_display()) {
        std::printf("no display: run under xvfb-run -a\n");
        return 1;
    }
    // KAVRA_HOME points into the scratch folder before the core is built, so whatever looks it up
    // from then on finds that folder.
    std::filesystem::path folder = bench::scratch_folder("kavra-bench-bridge");
    ::setenv("KAVRA_HOME", (folder / "home").c_str(), 1);

    auto main_thread = std::make_shared<ShellThread>();
    app::HeadlessOptions options;
    options.args.assign(argv, argv + argc);
    // Keeps just the program name, so the bench's own arguments do not reach the application.
    options.args.resize(1);
    app::HeadlessCore core(main_thread, options);

    // The peer answers with the text the bridge gives, so both carry the same bytes.
    BeastPeer peer(R"({"version":"0.1.39","platform":"linux","site":"https://example.invalid","shortcut":false,"shortcutLabel":"Alt+Space","autostart":false})");
    // The script has no quotes around PEER, so the literal brings its own. It goes in last, so the
    // address is not searched for the other two placeholders.
    std::string page = replace(replace(replace(bench_page, "ROUNDS", std::to_string(round_trips)), "WARMUP",
                                       std::to_string(full_or_smoke(50, 2))),
                               "PEER", host::js_string_literal_of_json(peer.url()));
    auto host = std::make_shared<BenchHost>(app::make_web_host(core.app(), core.dispatcher()), page);

    auto shell = platform::make_desktop_shell(host, test::live_shell_settings(folder));
    if (!shell) {
        std::printf("shell: %s\n", shell.error().message.c_str());
        return 1;
    }
    // Both links to the shell are set before the window is created, because the page may start
    // calling as soon as it loads.
    main_thread->shell_ = *shell;
    host->shell = shell->get();
    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "bench.html";
    spec.title = "bench";
    auto window = (*shell)->create(spec, {});
    if (!window)
        return 1;
    (*window)->show();
    (*shell)->run();
    // The window is released first and then the main thread's reference; the local pointer keeps
    // the shell itself alive until run() returns.
    window->reset();
    main_thread->shell_.reset();
    std::filesystem::remove_all(folder);

    const Json& result = host->result;
    // The result is still null if the shell stopped without a report from the page, and it has an
    // error key if the script threw.
    if (!result.is_object() || result.contains("error")) {
        std::printf("the bench page failed: %s\n", dump_compact(result).c_str());
        return 1;
    }
    // The page reports total milliseconds, so 250 ms over 1000 round trips becomes 0.250 ms each.
    // The warm-up calls are in neither the total nor the divisor.
    double bridge = result["bridge"].get<double>() / round_trips;
    double beast = result["http"].get<double>() / round_trips;
    std::printf("%d sequential round trips, app_info = %s\n", round_trips, result["sample"].get<std::string>().c_str());
    std::printf("bridge invoke: %.3f ms each; fetch from a keep-alive Beast server: %.3f ms each\n", bridge, beast);
    // Below 1.0 the bridge is the faster one. The aim is only printed: a slower bridge still
    // returns 0.
    std::printf("bridge / HTTP = %.2f (aim: at most 1.0)\n", bridge / beast);
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::bridge
