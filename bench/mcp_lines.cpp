// The stdio MCP transport's stdout reader — line splitting, the UTF-8 check, JSON parsing and
// handing each reply to the request table — over about 100 MB of 1 KB JSON-RPC reply lines and
// one 60 MB reply line, fed through a pipe by `cat`; against Node's `readline` + `JSON.parse`
// reading the same file from its own `cat` in the same run (bench/mcp_lines.mjs). The reader is
// driven through the public start_stdio_transport: the child waits for our one request, then
// pours the file out; the file's last line answers that request, so the reply arrives exactly
// when every line before it has been read and parsed. Reported as the ratio of our wall time to
// Node's (aim at most 1.0x); both sides include starting their child.
// A smoke run reads 64 KB of short lines and one line of 64 KB, once.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "mcp/mcp_config.hpp"
#include "mcp/stdio_transport.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::mcp_lines {

namespace asio = boost::asio;

constexpr std::size_t short_line_bytes = 1024;
const std::size_t short_lines_total = full_or_smoke(std::size_t(100) << 20, std::size_t(64) << 10);
// Under the reader's 64 MB limit.
const std::size_t long_line_bytes = full_or_smoke(std::size_t(60) << 20, std::size_t(64) << 10);

// One line of a source file as a tool would return it, in its JSON-escaped form: tabs, quotes,
// line feeds and Cyrillic text, so the parser's escape and UTF-8 paths both work.
constexpr std::string_view text_fragment = "     12\\tstatic int value = compute(input, output); // Готово \\\"ok\\\"\\n";

// A tools/call reply whose text makes the whole line `bytes` long with its line feed.
std::string reply_line(std::size_t id, std::size_t bytes)
{
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"type":"text","text":")";
    const std::string tail = R"("}],"isError":false}})" "\n";
    std::string line = head;
    const std::size_t text_bytes = bytes - head.size() - tail.size();
    while (line.size() - head.size() + text_fragment.size() <= text_bytes)
        line += text_fragment;
    line.append(head.size() + text_bytes - line.size(), 'x');
    line += tail;
    return line;
}

// The input file, written once per run and removed at its end. Reply ids start at 2: the
// transport's one request is id 1, answered only by the last line.
struct InputFile {
    std::filesystem::path path;
    std::size_t lines = 0;
    std::size_t bytes = 0;

    InputFile()
    {
        path = std::filesystem::temp_directory_path() / ("kavra_bench_mcp_lines_" + std::to_string(::getpid()) + ".jsonl");
        std::ofstream out(path, std::ios::binary);
        const std::size_t short_count = short_lines_total / short_line_bytes;
        std::size_t id = 2;
        for (std::size_t i = 0; i < short_count; ++i) {
            const std::string line = i == short_count / 2 ? reply_line(id++, long_line_bytes) : std::string();
            out << line;
            bytes += line.size();
            lines += line.empty() ? 0 : 1;
            const std::string small = reply_line(id++, short_line_bytes);
            out << small;
            bytes += small.size();
            ++lines;
        }
        // Counts the lines before it; `lines` counts it too.
        const std::string last = R"({"jsonrpc":"2.0","id":1,"result":{"lines":)" + std::to_string(lines) + "}}\n";
        out << last;
        bytes += last.size();
        ++lines;
    }
    ~InputFile()
    {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

const InputFile& input_file()
{
    static const InputFile file;
    return file;
}

// Built outside the coroutine: GCC 12 miscompiles braced JSON lists inside one.
mcp::McpServerConfig pouring_server(const std::filesystem::path& file)
{
    const Json entry{{"command", "/bin/sh"}, {"args", {"-c", R"(read -r request; exec /bin/cat "$0")", file.string()}}};
    return *mcp::parse_server_config("bench", entry);
}

asio::awaitable<double> our_read(mcp::McpServerConfig config, std::size_t lines)
{
    const auto start = Clock::now();
    auto started = co_await mcp::start_stdio_transport(config, mcp::TransportOptions{});
    if (!started) {
        std::fprintf(stderr, "start: %s\n", started.error().message.c_str());
        co_return -1.0;
    }
    auto transport = *started;
    auto reply = co_await transport->request("bench/pour", std::nullopt, std::chrono::minutes(5));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_await transport->close();
    if (!reply) {
        std::fprintf(stderr, "reply: %s\n", reply.error().message.c_str());
        co_return -1.0;
    }
    if (reply->value("lines", std::size_t(0)) + 1 != lines) {
        std::fprintf(stderr, "the last line came back wrong: %s\n", dump_compact(*reply).substr(0, 300).c_str());
        co_return -1.0;
    }
    co_return seconds;
}

double our_seconds(const InputFile& file)
{
    asio::io_context io;
    double seconds = -1.0;
    asio::co_spawn(io, our_read(pouring_server(file.path), file.lines), [&](std::exception_ptr, double s) { seconds = s; });
    io.run();
    return seconds;
}

double node_seconds(const InputFile& file)
{
    const std::string command = "node " + (std::filesystem::path(KAVRA_SOURCE_DIR) / "bench/mcp_lines.mjs").string() +
                                " " + file.path.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1.0;
    double seconds = -1.0;
    std::size_t lines = 0;
    if (std::fscanf(pipe, "%lf %zu", &seconds, &lines) != 2 || lines != file.lines)
        seconds = -1.0;
    ::pclose(pipe);
    return seconds;
}

void McpLines(benchmark::State& state)
{
    const InputFile& file = input_file();
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        const double a = our_seconds(file);
        const double b = node_seconds(file);
        if (a <= 0 || b <= 0) {
            state.SkipWithError("a side failed");
            return;
        }
        ours += a;
        theirs += b;
    }
    const double megabytes = static_cast<double>(file.bytes) / 1e6 * static_cast<double>(state.iterations());
    state.counters["ours_MBps"] = megabytes / ours;
    state.counters["node_MBps"] = megabytes / theirs;
    state.counters["ratio_vs_node"] = ours / theirs;
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("McpLines", McpLines)->Unit(benchmark::kMillisecond)->Iterations(full_or_smoke(3, 1));
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::mcp_lines
