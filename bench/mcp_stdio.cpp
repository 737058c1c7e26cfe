// Sequential echo calls through McpTransport::request against the reference everything server
// over stdio, and in the same run the reference TypeScript client (Client with
// StdioClientTransport) making as many calls to its own instance of the server. Prints calls per
// second of both and the ratio of our time to theirs (aim at most 1.0x). KAVRA_BENCH_CALLS sets
// the number of calls (10000 by default, 2 in a smoke run). Needs the test peers installed by
// scripts/setup.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "mcp/mcp_manager.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::mcp_stdio {

namespace asio = boost::asio;

const std::filesystem::path peers = std::filesystem::path(KAVRA_SOURCE_DIR) / "tests/peers/mcp";

// Built outside the coroutine: GCC 12 miscompiles braced JSON lists inside one.
mcp::McpServerConfig everything_config()
{
    const std::string server = (peers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
    return *mcp::parse_server_config("everything", Json{{"command", "node"}, {"args", {server, "stdio"}}});
}

Json echo_call()
{
    return Json{{"name", "echo"}, {"arguments", {{"message", "x"}}}};
}

asio::awaitable<double> our_calls(std::size_t count)
{
    const auto config = everything_config();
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

double their_calls(std::size_t count)
{
    const std::string command = "node " + (std::filesystem::path(KAVRA_SOURCE_DIR) / "bench/mcp_stdio.mjs").string() +
                                " " + peers.string() + " " + std::to_string(count);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1.0;
    double seconds = -1.0;
    if (std::fscanf(pipe, "%lf", &seconds) != 1)
        seconds = -1.0;
    ::pclose(pipe);
    return seconds;
}

int run(int, char**)
{
    const char* calls_env = std::getenv("KAVRA_BENCH_CALLS");
    const std::size_t calls = calls_env ? std::strtoul(calls_env, nullptr, 10) : full_or_smoke<std::size_t>(10000, 2);

    asio::io_context io;
    double ours = -1.0;
    asio::co_spawn(io, our_calls(calls), [&](std::exception_ptr, double seconds) { ours = seconds; });
    io.run();
    const double theirs = their_calls(calls);
    if (ours <= 0 || theirs <= 0) {
        std::fprintf(stderr, "a side failed (ours %.3f s, reference %.3f s)\n", ours, theirs);
        return 1;
    }
    std::printf("%zu sequential echo calls over stdio\n", calls);
    std::printf("  kavra McpTransport:      %8.0f calls/s (%.3f s)\n", calls / ours, ours);
    std::printf("  reference TS client:     %8.0f calls/s (%.3f s)\n", calls / theirs, theirs);
    std::printf("  ratio (our time / theirs): %.2fx (aim <= 1.0x)\n", ours / theirs);
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::mcp_stdio
