// Time of a long Anthropic stream (about 10 MB of small deltas) over loopback, from request
// to done, through the HTTP driver, model_call, StreamState, the think splitter and a chat
// sink that serialises every event; against `curl -sN` fetching the same stream into a pipe. A
// smoke run streams 100 KB, once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <sys/resource.h>
#include <cstdio>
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

namespace kavra::bench::stream_pipeline {

namespace asio = boost::asio;
using asio::ip::tcp;

// Adds to `deltas` without resetting it, so the count is right only if the caller starts it at
// zero, as `run` does.
std::string make_stream(std::size_t& deltas)
{
    std::string body = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1}}}\n\n";
    const std::string delta =
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"слово \"}}\n\n";
    // The size is checked before each append, so the body passes the target by less than one
    // delta, plus the two closing events. In UTF-8 the opening event takes 92 bytes and a delta
    // 126: a smoke run stops after 793 deltas at 100,010 bytes, a full run after 79,365.
    while (body.size() < full_or_smoke<std::size_t>(10u * 1000 * 1000, 100 * 1000)) {
        body += delta;
        ++deltas;
    }
    body += "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":9}}\n\n";
    body += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    return body;
}

// Answers every request on 127.0.0.1 with the stream, close-delimited.
struct StreamServer {
    // Port 0 lets the system pick a free port, and the acceptor is already listening when the
    // constructor returns, so a client may connect at once. `accept` is spawned before the thread
    // starts because `io_.run()` returns as soon as it has no work.
    explicit StreamServer(const std::string& body)
        : body_(body)
        , acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // The accept loop never ends by itself, so only `stop` makes `run` return. The join has to
    // come before the members go: the thread still uses `io_`, and destroying a joinable
    // std::thread terminates the process.
    ~StreamServer()
    {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Each connection gets its own coroutine, so a long write to one client does not hold up the
    // next accept. All of them run on the single thread in `io_.run()`, so they need no locking.
    asio::awaitable<void> accept()
    {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket)
    {
        // An error such as a client hanging up ends this connection only. With a detached spawn,
        // an escaping exception would come out of `io_.run()` and terminate the process.
        try {
            std::string buffer;
            co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
            // A POST body follows the head; the answer does not wait for it.
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
            co_await asio::async_write(socket, asio::buffer(body_), asio::use_awaitable);
            // The head carries no Content-Length, so this end of stream is what tells the client
            // that the body is complete.
            socket.shutdown(tcp::socket::shutdown_send);
        } catch (const std::exception&) {
        }
    }

    // Held by reference and not copied: the string must outlive the server. `run` declares it
    // first, so it is destroyed last.
    const std::string& body_;
    // Declared before the acceptor, which is built from it and must be destroyed before it.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// CPU seconds used so far by this process, or by its waited-for children.
double cpu_seconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    // User plus system time, since much of the work of moving bytes over loopback is done in the
    // kernel.
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Takes a copy, so sorting leaves the caller's round order alone. The list must not be empty; five
// values give index 2, and an even count gives the upper of the two middle ones.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int run(int, char**)
{
    std::size_t deltas = 0;
    const std::string body = make_stream(deltas);
    StreamServer server(body);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    Runtime runtime(Runtime::Threads{.workers = 2, .blocking = 1});
    auto client = http::HttpClient::create(http::HttpClientSettings{.user_agent = "bench", .proxy = http::ProxyMode::none});
    if (!client)
        return 1;

    std::size_t events = 0;
    std::size_t serialised = 0;
    // CPU time besides wall time: on a loaded machine it shows the work done, not the waiting.
    // Ours includes the stream server's thread, which only writes.
    std::vector<double> ours_cpu;
    std::vector<double> curl_cpu;
    // The counters start again each round, so the figures printed at the end are those of the last
    // round and not a sum.
    auto run_ours = [&]() {
        events = 0;
        serialised = 0;
        llm::ChatEventSink sink(std::nullopt, false, [&](const OrderedJson& record) {
            serialised += dump_compact(record).size();
            ++events;
            return true;
        });
        // The call borrows the client and the sink by pointer and reference. Both stay alive
        // because this lambda blocks until the call is over.
        llm::ModelCall call{
            .client = client->get(),
            .target = llm::ProviderTarget{.base_url = Url::parse(base + "/v1").value(), .format = llm::ApiFormat::anthropic},
            .api_key = std::nullopt,
            .body = Json{{"model", "m"}, {"stream", true}},
            .timeout = std::chrono::milliseconds(30000),
            .sink = [&sink](llm::StreamEvent event) { return sink(std::move(event)); },
        };
        const double cpu_start = cpu_seconds(RUSAGE_SELF);
        auto start = std::chrono::steady_clock::now();
        // `get` blocks until the coroutine finishes and rethrows what it threw, so `events` and
        // `serialised` are read only after the call has ended.
        asio::co_spawn(runtime.executor(), llm::model_call(std::move(call), Timing::defaults()), asio::use_future).get();
        const double wall = seconds_since(start);
        ours_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu_start);
        return wall;
    };
    int curl_status = 0;
    // -N turns off curl's output buffering, so data goes into the pipe as it arrives.
    const std::string command = "curl -sN " + base + "/v1/messages -o /dev/stdout | cat > /dev/null";
    auto run_curl = [&]() {
        // Children's time is cumulative over the process, hence the difference of two readings.
        // `std::system` waits for the shell, so its time is in the second one.
        const double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
        auto start = std::chrono::steady_clock::now();
        curl_status = std::system(command.c_str());
        const double wall = seconds_since(start);
        curl_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu_start);
        return wall;
    };

    // Alternated rounds, so both sides meet the same load on a shared machine; medians.
    const int rounds = full_or_smoke(5, 1);
    std::vector<double> ours_times;
    std::vector<double> curl_times;
    for (int i = 0; i < rounds; ++i) {
        ours_times.push_back(run_ours());
        curl_times.push_back(run_curl());
    }
    const double ours = median(ours_times);
    const double curl = median(curl_times);

    const double megabytes = static_cast<double>(body.size()) / 1e6;
    std::printf("stream: %.1f MB, %zu deltas, %zu events sent (%zu bytes serialised); medians of %d rounds\n",
                megabytes, deltas, events, serialised, rounds);
    std::printf("kavra: %.3f s, %.1f MB/s, %.0f events/s\n", ours, megabytes / ours, static_cast<double>(events) / ours);
    std::printf("curl -sN (status %d): %.3f s, %.1f MB/s, %.0f events/s\n", curl_status, curl, megabytes / curl,
                static_cast<double>(deltas) / curl);
    std::printf("ratio kavra/curl: %.2f\n", ours / curl);
    // The CPU medians are taken apart from the wall-clock ones and may come from different rounds.
    std::printf("cpu: kavra %.3f s, curl -sN (curl, sh, cat) %.3f s, ratio %.2f\n", median(ours_cpu), median(curl_cpu),
                median(ours_cpu) / median(curl_cpu));
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::stream_pipeline
