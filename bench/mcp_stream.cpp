// One 50 MB event-stream answer to a POST, made of progress notifications with the reply as its
// last event, read by the MCP Streamable HTTP transport (`McpTransport::request`, which reads it
// through `http_post`), against `curl -sN` reading the same answer into /dev/null. The answer
// comes from a plain loopback server of this benchmark. Prints both times, the ratio (aim at
// most 1.5x) and the growth of our peak resident memory during the read, which the decoder's
// block cap bounds. KAVRA_BENCH_MB sets the size in megabytes (50 by default, 1 in a smoke run).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "mcp/mcp_manager.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::mcp_stream {

namespace asio = boost::asio;

// Answers every request on its own connection with the same chunked event stream, then closes.
class StreamServer {
public:
    explicit StreamServer(std::string body)
        : body_(std::move(body))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StreamServer()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

private:
    void serve()
    {
        while (!stopping_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            answer(fd);
            ::close(fd);
        }
    }
    static bool send_all(int fd, const char* data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    void answer(int fd)
    {
        // The request's head and body are read and dropped; one read of up to 64 KiB holds both.
        char request[65536];
        (void)::recv(fd, request, sizeof request, 0);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        if (!send_all(fd, head.data(), head.size()))
            return;
        constexpr std::size_t slice = 64 * 1024;
        for (std::size_t at = 0; at < body_.size(); at += slice) {
            const std::size_t size = std::min(slice, body_.size() - at);
            char line[32];
            const int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
            if (!send_all(fd, line, static_cast<std::size_t>(n)) || !send_all(fd, body_.data() + at, size) ||
                !send_all(fd, "\r\n", 2))
                return;
        }
        (void)send_all(fd, "0\r\n\r\n", 5);
    }

    std::string body_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::string stream_body(std::size_t bytes)
{
    const std::string progress =
        "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":"
        "{\"progressToken\":\"p\",\"progress\":1,\"total\":2}}\n\n";
    std::string body;
    body.reserve(bytes + 128);
    while (body.size() + progress.size() < bytes)
        body += progress;
    body += "event: message\ndata: {\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"done\":true}}\n\n";
    return body;
}

long peak_rss_kb()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

mcp::McpServerConfig config_for(const std::string& url)
{
    return *mcp::parse_server_config("stream", Json{{"type", "http"}, {"url", url}});
}

asio::awaitable<bool> one_request(mcp::McpServerConfig config)
{
    auto transport = co_await mcp::start_transport(config, "bench", mcp::TransportOptions{});
    if (!transport)
        co_return false;
    auto reply = co_await (*transport)->request("tools/call", std::nullopt, std::chrono::milliseconds(120000));
    if (!reply)
        std::fprintf(stderr, "request: %s\n", reply.error().message.c_str());
    co_return reply.has_value();
}

int run(int, char**)
{
    const char* mb_env = std::getenv("KAVRA_BENCH_MB");
    const std::size_t megabytes = mb_env ? std::strtoul(mb_env, nullptr, 10) : full_or_smoke<std::size_t>(50, 1);
    StreamServer server(stream_body(megabytes << 20));
    const auto config = config_for(server.url());

    const long rss_before = peak_rss_kb();
    bool ok = true;
    const double ours = bench::seconds_of(
        [&] {
            asio::io_context io;
            asio::co_spawn(io, one_request(config), [&](std::exception_ptr, bool done) { ok = ok && done; });
            io.run();
        },
        3);
    const long rss_growth = peak_rss_kb() - rss_before;
    const std::string curl = "curl -sN -X POST -H 'Content-Type: application/json' --data '{}' -o /dev/null " + server.url();
    const double theirs = bench::seconds_of([&] { bench::run_shell(curl); }, 3);
    if (!ok) {
        std::fprintf(stderr, "our read failed\n");
        return 1;
    }
    std::printf("one %zu MB event-stream answer, reply as the last event (best of 3)\n", megabytes);
    std::printf("  kavra http_post:  %.3f s (%.0f MB/s)\n", ours, megabytes / ours);
    std::printf("  curl -sN:         %.3f s (%.0f MB/s)\n", theirs, megabytes / theirs);
    std::printf("  ratio (our time / curl): %.2fx (aim <= 1.5x)\n", ours / theirs);
    std::printf("  peak resident memory grew by %.1f MB during our reads\n", rss_growth / 1024.0);
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::mcp_stream
