// Latency of the first streamed event: after the 200 head the server waits until the reader is
// idle, notes the time and writes one SSE event (an Anthropic text delta). Ours is measured to
// the moment the chat sink holds that delta (HTTP driver, model_call, StreamState, the chat
// sink's record); the peer is `curl -sN` emitting its first byte on a pipe that the benchmark
// reads. Both clocks are this process's steady clock. Measured with the connection otherwise
// idle, and with 50 other streams running through the same client, each sending a delta every
// 10 ms, while either side is timed. A smoke run times one call of each beside 2 other streams.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http/client.hpp"
#include "core/runtime.hpp"
#include "core/timing.hpp"
#include "llm/event_sinks.hpp"
#include "llm/model_call.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::first_event {

namespace asio = boost::asio;
using asio::ip::tcp;

const int background_streams = full_or_smoke(50, 2);
const int rounds = full_or_smoke(25, 1);
constexpr auto idle_before_write = std::chrono::milliseconds(30);
constexpr auto background_interval = std::chrono::milliseconds(10);

const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
const std::string delta =
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"привет\"}}\n\n";
const std::string ending =
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":1}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// Serves "/timed/…" with the head, a pause, the noted write of one delta, then the ending; and
// "/background/…" with a delta every 10 ms until the client goes away.
struct EventServer {
    EventServer()
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EventServer()
    {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // The moment of the last timed write.
    Clock::time_point written() const { return written_.load(); }

    asio::awaitable<void> accept()
    {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            socket.set_option(tcp::no_delay(true));
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket)
    {
        try {
            std::string request;
            co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", asio::use_awaitable);
            const bool background = request.find(" /background/") != std::string::npos;
            co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
            asio::steady_timer timer(io_);
            if (background) {
                for (;;) {
                    timer.expires_after(background_interval);
                    co_await timer.async_wait(asio::use_awaitable);
                    co_await asio::async_write(socket, asio::buffer(delta), asio::use_awaitable);
                }
            }
            timer.expires_after(idle_before_write);
            co_await timer.async_wait(asio::use_awaitable);
            // A small write to an idle socket goes out at once; the time is taken just before.
            written_ = Clock::now();
            socket.write_some(asio::buffer(delta));
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
            co_await asio::async_write(socket, asio::buffer(ending), asio::use_awaitable);
            socket.shutdown(tcp::socket::shutdown_send);
        } catch (const std::exception&) {
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<Clock::time_point> written_{};
};

llm::ModelCall call_to(const http::HttpClient& client, const std::string& base, llm::ModelSink sink)
{
    return llm::ModelCall{
        .client = &client,
        .target = llm::ProviderTarget{.base_url = Url::parse(base).value(), .format = llm::ApiFormat::anthropic},
        .api_key = std::nullopt,
        .body = Json{{"model", "m"}, {"stream", true}},
        .timeout = std::chrono::milliseconds(30000),
        .sink = std::move(sink),
    };
}

// One timed call of ours: the time from the server's write to the sink's delta record.
double ours_once(Runtime& runtime, const http::HttpClient& client, EventServer& server, const std::string& base)
{
    Clock::time_point received{};
    auto sink = std::make_shared<llm::ChatEventSink>(std::nullopt, false, [&received](const OrderedJson& record) {
        if (received == Clock::time_point{} && record.value("type", "") == "delta")
            received = Clock::now();
        return true;
    });
    auto call = call_to(client, base + "/timed/v1", [sink](llm::StreamEvent event) { return (*sink)(std::move(event)); });
    asio::co_spawn(runtime.executor(), llm::model_call(std::move(call), Timing::defaults()), asio::use_future).get();
    return std::chrono::duration<double, std::milli>(received - server.written()).count();
}

// One timed run of `curl -sN`: the time from the server's write to curl's first byte on the pipe.
double curl_once(EventServer& server, const std::string& base)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return -1;
    const std::string url = base + "/timed/v1/messages";
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execlp("curl", "curl", "-sN", url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    Clock::time_point received{};
    char buffer[4096];
    for (;;) {
        ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        if (received == Clock::time_point{})
            received = Clock::now();
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return std::chrono::duration<double, std::milli>(received - server.written()).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Background streams through the same client, each reading deltas until told to stop.
struct Background {
    Background(Runtime& runtime, const http::HttpClient& client, const std::string& base)
    {
        for (int i = 0; i < background_streams; ++i) {
            auto sink = std::make_shared<llm::ChatEventSink>(std::nullopt, false, [this](const OrderedJson&) {
                events.fetch_add(1);
                return !stop.load();
            });
            auto call = call_to(client, base + "/background/v1", [sink](llm::StreamEvent event) { return (*sink)(std::move(event)); });
            running.push_back(asio::co_spawn(runtime.executor(), llm::model_call(std::move(call), Timing::defaults()),
                                             asio::use_future));
        }
    }
    ~Background()
    {
        stop = true;
        for (auto& call : running)
            call.get();
    }

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> events{0};
    std::vector<std::future<void>> running;
};

void measure(const char* label, Runtime& runtime, const http::HttpClient& client, EventServer& server,
             const std::string& base)
{
    std::vector<double> ours;
    std::vector<double> curl;
    // Alternated, so both sides see the same machine.
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(ours_once(runtime, client, server, base));
        curl.push_back(curl_once(server, base));
    }
    const double ours_ms = median(ours);
    const double curl_ms = median(curl);
    std::printf("%s: kavra %.3f ms, curl -sN %.3f ms (medians of %d), ratio kavra/curl %.2f\n", label, ours_ms, curl_ms,
                rounds, ours_ms / curl_ms);
}

int run(int, char**)
{
    EventServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    Runtime runtime(Runtime::Threads{.workers = 2, .blocking = 1});
    auto client = http::HttpClient::create(http::HttpClientSettings{.user_agent = "bench", .proxy = http::ProxyMode::none});
    if (!client)
        return 1;
    // A first call warms the connection set-up paths of both sides.
    (void)ours_once(runtime, **client, server, base);
    (void)curl_once(server, base);

    measure("idle", runtime, **client, server, base);
    {
        Background background(runtime, **client, base);
        // Let every background stream reach its steady state first.
        std::this_thread::sleep_for(full_or_smoke(std::chrono::milliseconds(300), std::chrono::milliseconds(50)));
        const std::size_t before = background.events.load();
        const auto start = Clock::now();
        measure("50 other streams", runtime, **client, server, base);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("background: %d streams, %.0f events/s while measuring\n", background_streams,
                    static_cast<double>(background.events.load() - before) / seconds);
    }
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::first_event
