// Throughput of the event-stream decoder against `grep -c '^data:'` over the same bytes (a floor
// for "reading the stream once"), and a check that a single huge block fed byte by byte costs
// time linear in its length (50 MB against 10 MB should take about five times as long).
// A smoke run decodes 64 KB, and single blocks of 20 and 100 KB, each once.

#include "core/sse_decoder.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

namespace kavra::bench::sse_decode {

const std::size_t kStreamBytes = full_or_smoke<std::size_t>(10'000'000, 64'000);

// A streamed model answer: many small text deltas with the event names of the Anthropic
// format, a ping now and then, Cyrillic, code and emoji in the text.
const std::string& realistic_stream()
{
    static const std::string stream = [] {
        const std::string_view pieces[] = {"Привет", ",", " мир", ". Вот", " функция", " `main`",
                                           ":\\n\\n```cpp\\nint", " main()", " {}", "\\n```",
                                           " 👋", " the quick", " brown fox", " — ", "готово"};
        std::string out =
            "event: message_start\n"
            "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"role\":\"assistant\"}}\n\n";
        for (std::size_t i = 0; out.size() < kStreamBytes; ++i) {
            out += "event: content_block_delta\n"
                   "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"";
            out += pieces[i % std::size(pieces)];
            out += "\"}}\n\n";
            if (i % 500 == 499)
                out += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
        }
        out += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
        return out;
    }();
    return stream;
}

// Returns the number of events, or SIZE_MAX when the decoder refused the stream.
std::size_t decode_in_chunks(std::string_view stream, std::size_t chunk_bytes, std::size_t cap_bytes)
{
    kavra::SseDecoder decoder(cap_bytes);
    std::size_t events = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk_bytes) {
        kavra::SseDecoded out = decoder.push(stream.substr(at, chunk_bytes));
        if (out.error)
            return std::numeric_limits<std::size_t>::max();
        events += out.events.size();
        benchmark::DoNotOptimize(out.events.data());
    }
    if (decoder.finish())
        ++events;
    return events;
}

// The stream written to a temporary file once, removed at exit.
struct StreamFile {
    std::filesystem::path path;

    StreamFile()
    {
        std::string name = (std::filesystem::temp_directory_path() / "kavra-sse-bench-XXXXXX").string();
        const int fd = mkstemp(name.data());
        if (fd < 0) {
            std::perror("mkstemp");
            std::exit(1);
        }
        close(fd);
        path = name;
        std::ofstream(path, std::ios::binary) << realistic_stream();
    }
    ~StreamFile()
    {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

// Best of five wall-clock runs of grep over the file (process start included, as for any peer
// tool). The C locale keeps grep on its byte-matching path.
double grep_seconds()
{
    static const double seconds = [] {
        static const StreamFile file;
        const std::string command = "LC_ALL=C grep -c '^data:' '" + file.path.string() + "'";
        double best = std::numeric_limits<double>::infinity();
        for (int run = 0; run < full_or_smoke(5, 1); ++run) {
            const auto start = Clock::now();
            FILE* pipe = popen(command.c_str(), "r");
            if (pipe == nullptr) {
                std::perror("popen");
                std::exit(1);
            }
            char line[64] = {};
            const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
            const int status = pclose(pipe);
            best = std::min(best, seconds_since(start));
            if (!read || status != 0) {
                std::fprintf(stderr, "grep failed\n");
                std::exit(1);
            }
        }
        return best;
    }();
    return seconds;
}

void BM_DecodeRealisticStream(benchmark::State& state)
{
    const std::string& stream = realistic_stream();
    const auto chunk_bytes = static_cast<std::size_t>(state.range(0));
    double decoding_seconds = 0;
    std::size_t events = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        events = decode_in_chunks(stream, chunk_bytes, kavra::kDefaultSseBlockCapBytes);
        decoding_seconds += seconds_since(start);
        benchmark::DoNotOptimize(events);
    }
    if (events == std::numeric_limits<std::size_t>::max()) {
        state.SkipWithError("the decoder refused the stream");
        return;
    }
    const double megabytes = static_cast<double>(stream.size()) / 1e6;
    const double decoder_mb_per_s = megabytes * static_cast<double>(state.iterations()) / decoding_seconds;
    const double grep_mb_per_s = megabytes / grep_seconds();
    state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
    state.counters["events"] = static_cast<double>(events);
    state.counters["MB/s"] = decoder_mb_per_s;
    state.counters["grep_MB/s"] = grep_mb_per_s;
    state.counters["ratio_vs_grep"] = decoder_mb_per_s / grep_mb_per_s;
}

// One block of many "data" lines and no block end until its last byte.
std::string single_block(std::size_t bytes)
{
    const std::string line = "data: {\"type\":\"text_delta\",\"text\":\"одна строка большого события\"}\n";
    std::string out;
    out.reserve(bytes + line.size() + 1);
    while (out.size() < bytes)
        out += line;
    out += '\n';
    return out;
}

// Thread CPU time: on a busy machine wall time also counts the time spent waiting for a core.
double thread_cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template<typename Run>
double best_of_three_cpu_seconds(Run run)
{
    double best = std::numeric_limits<double>::infinity();
    for (int round = 0; round < full_or_smoke(3, 1); ++round) {
        const double start = thread_cpu_seconds();
        run();
        best = std::min(best, thread_cpu_seconds() - start);
    }
    return best;
}

double decode_byte_by_byte_seconds(std::string_view block)
{
    return best_of_three_cpu_seconds([block] {
        const std::size_t events = decode_in_chunks(block, 1, std::size_t{64} * 1024 * 1024);
        if (events != 1) {
            std::fprintf(stderr, "expected one event, got %zu\n", events);
            std::exit(1);
        }
    });
}

// The least any buffering decoder does with one-byte chunks: append each byte to a string.
// Its own 50/10 ratio shows how far the machine (caches, page faults, load) bends the figure.
double append_byte_by_byte_seconds(std::string_view block)
{
    return best_of_three_cpu_seconds([block] {
        std::string buffer;
        for (std::size_t at = 0; at < block.size(); ++at) {
            buffer.append(block.substr(at, 1));
            benchmark::DoNotOptimize(buffer.data());
        }
        benchmark::ClobberMemory();
    });
}

void BM_SingleBlockByteByByteIsLinear(benchmark::State& state)
{
    // glibc raises its mmap threshold (up to 32 MB) after freeing a mapped block, so a repeated
    // 10 MB run would reuse warm heap pages while a 50 MB run always faults in fresh ones. A
    // fixed threshold puts both sizes on the same allocation path.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    const std::string small = single_block(full_or_smoke<std::size_t>(10'000'000, 20'000));
    const std::string large = single_block(full_or_smoke<std::size_t>(50'000'000, 100'000));
    for (auto _ : state) {
        const double small_seconds = decode_byte_by_byte_seconds(small);
        const double large_seconds = decode_byte_by_byte_seconds(large);
        state.counters["10MB_cpu_s"] = small_seconds;
        state.counters["50MB_cpu_s"] = large_seconds;
        state.counters["ratio_50_to_10"] = large_seconds / small_seconds;
        state.counters["append_ratio_50_to_10"] =
            append_byte_by_byte_seconds(large) / append_byte_by_byte_seconds(small);
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("BM_DecodeRealisticStream", BM_DecodeRealisticStream)
        ->Arg(1)->Arg(64)->Arg(1460)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_SingleBlockByteByByteIsLinear", BM_SingleBlockByteByByteIsLinear)
        ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::sse_decode
