// Sequential echo calls through McpTransport::request against the reference everything server
// over Streamable HTTP and over legacy SSE, and in the same run the reference TypeScript client
// (StreamableHTTPClientTransport, SSEClientTransport) making as many calls to its own instance of
// the server in each mode. Prints calls per second of both sides and the ratio of our time to
// theirs (aim at most 1.0x). KAVRA_BENCH_CALLS sets the number of calls (2000 by default, 2 in a
// smoke run). Needs the test peers installed by scripts/setup.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/child_process.hpp"
#include "mcp/mcp_manager.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::mcp_http {

namespace asio = boost::asio;

const std::filesystem::path peers = std::filesystem::path(KAVRA_SOURCE_DIR) / "tests/peers/mcp";
const std::string everything = (peers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();

std::uint16_t free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        std::abort();
    ::close(fd);
    return ntohs(address.sin_port);
}

// One instance of the everything server in an HTTP mode, ready once it named its port.
struct Peer {
    explicit Peer(const std::string& mode)
        : port(free_port())
    {
        process::ProcessSpec launch{.program = "node", .args = {everything, mode}, .cwd = std::nullopt,
                                  .env = {{"PORT", std::to_string(port)}}, .input = process::Input::null_device};
        auto started = process::ChildProcess::start(launch);
        if (!started)
            return;
        child = std::move(*started);
        const int err = child->release_stderr();
        std::string log;
        const auto limit = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < limit && log.find("port " + std::to_string(port)) == std::string::npos) {
            pollfd fd{err, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(err, buffer, sizeof buffer);
            if (n <= 0)
                break;
            log.append(buffer, static_cast<std::size_t>(n));
        }
        ready = log.find("port " + std::to_string(port)) != std::string::npos;
        // The server logs every message; the pipe is drained until it exits, since a full pipe
        // would stall it and a closed one would end it.
        drain = std::thread([err] {
            char buffer[4096];
            while (::read(err, buffer, sizeof buffer) > 0) {
            }
            ::close(err);
        });
    }
    ~Peer()
    {
        if (child)
            process::kill_process_tree(*child->slot());
        if (drain.joinable())
            drain.join();
    }
    std::thread drain;
    std::uint16_t port;
    std::unique_ptr<process::ChildProcess> child;
    bool ready = false;
};

// Built outside the coroutine: GCC 12 miscompiles braced JSON lists inside one.
mcp::McpServerConfig http_config(const std::string& type, const std::string& url)
{
    return *mcp::parse_server_config("everything", Json{{"type", type}, {"url", url}});
}

Json echo_call()
{
    return Json{{"name", "echo"}, {"arguments", {{"message", "x"}}}};
}

asio::awaitable<double> our_calls(mcp::McpServerConfig config, std::size_t count)
{
    mcp::McpManager registry("/nonexistent", "bench");
    auto server = co_await registry.server(config);
    auto connected = co_await server->connect("bench");
    if (!connected) {
        std::fprintf(stderr, "connect: %s\n", connected.error().message.c_str());
        co_return -1.0;
    }
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        auto reply = co_await connected->transport->request("tools/call", echo_call(), std::chrono::milliseconds(60000));
        if (!reply) {
            std::fprintf(stderr, "echo: %s\n", reply.error().message.c_str());
            co_return -1.0;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_await connected->transport->close();
    co_return seconds;
}

double ours(const std::string& type, const std::string& url, std::size_t count)
{
    asio::io_context io;
    double seconds = -1.0;
    asio::co_spawn(io, our_calls(http_config(type, url), count), [&](std::exception_ptr, double s) { seconds = s; });
    io.run();
    return seconds;
}

double theirs(const std::string& kind, const std::string& url, std::size_t count)
{
    const std::string command = "node " + (std::filesystem::path(KAVRA_SOURCE_DIR) / "bench/mcp_http.mjs").string() +
                                " " + peers.string() + " " + kind + " " + url + " " + std::to_string(count);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1.0;
    double seconds = -1.0;
    if (std::fscanf(pipe, "%lf", &seconds) != 1)
        seconds = -1.0;
    ::pclose(pipe);
    return seconds;
}

bool compare(const char* title, const std::string& mode, const std::string& type, const std::string& path,
             std::size_t calls)
{
    double our_time = -1.0;
    double their_time = -1.0;
    {
        Peer peer(mode);
        if (peer.ready)
            our_time = ours(type, "http://127.0.0.1:" + std::to_string(peer.port) + path, calls);
    }
    {
        Peer peer(mode);
        if (peer.ready)
            their_time = theirs(type, "http://127.0.0.1:" + std::to_string(peer.port) + path, calls);
    }
    if (our_time <= 0 || their_time <= 0) {
        std::fprintf(stderr, "%s: a side failed (ours %.3f s, reference %.3f s)\n", title, our_time, their_time);
        return false;
    }
    std::printf("%zu sequential echo calls over %s\n", calls, title);
    std::printf("  kavra McpTransport:      %8.0f calls/s (%.3f s)\n", calls / our_time, our_time);
    std::printf("  reference TS client:     %8.0f calls/s (%.3f s)\n", calls / their_time, their_time);
    std::printf("  ratio (our time / theirs): %.2fx (aim <= 1.0x)\n", our_time / their_time);
    return true;
}

int run(int, char**)
{
    const char* calls_env = std::getenv("KAVRA_BENCH_CALLS");
    const std::size_t calls = calls_env ? std::strtoul(calls_env, nullptr, 10) : full_or_smoke<std::size_t>(2000, 2);
    const bool http = compare("Streamable HTTP", "streamableHttp", "http", "/mcp", calls);
    const bool sse = compare("legacy SSE", "sse", "sse", "/sse", calls);
    return http && sse ? 0 : 1;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::mcp_http
