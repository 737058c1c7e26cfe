// Building one model request from a long history: 500 messages with 200 tool results and three
// 5 MiB images, through build_chat_messages, build_request_body and compact serialisation.
// The baseline in the same run is Base64 of the same images plus a compact dump of the body
// built beforehand (the work that cannot be avoided). Aim: at most 1.5x the baseline, with
// peak memory during one build at most 3x the body's size. A counting operator new measures
// the peak. A smoke run builds from 20 messages with 8 tool results and three 16 KiB images.

#include "core/json.hpp"
#include "llm/base64.hpp"
#include "llm/chat_messages.hpp"
#include "llm/request_body.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace kavra::bench::request_build {

// Times complete request builds against a baseline of image encoding plus a dump, then runs one
// more build outside the loop to measure its memory. The replaced global new and delete keep a
// running total of live heap bytes and its highest value in these two atomics. Both sides draw on
// one lazily built fixture, which must exist before the first timed round. The prebuilt body has
// to be made with the same options as the timed one, or the ratio compares different requests.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(void* p)
{
    // fetch_add returns the total before the addition, so the block's size is added again to get
    // the total including it. Usable size can exceed the requested size, but delete subtracts the
    // same measure, so the total balances.
    const std::size_t now = g_live.fetch_add(::malloc_usable_size(p)) + ::malloc_usable_size(p);
    std::size_t peak = g_peak.load();
    // A failed exchange reloads peak. With now at 150 and peak at 100, another thread storing 180
    // first makes the exchange fail, and the loop ends because 150 is no longer greater.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace kavra::bench::request_build

void* operator new(std::size_t n)
{
    // malloc(0) may return null, which the next check would take for exhausted memory, while new
    // must return a valid pointer even for zero bytes.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p)
        throw std::bad_alloc();
    kavra::bench::request_build::note_alloc(p);
    return p;
}

// g++ sees the malloc in our operator new and the free here as a mismatch; they are a pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    if (!p)
        return;
    // The size must be read before the free, since the block can't be queried afterwards.
    kavra::bench::request_build::g_live.fetch_sub(::malloc_usable_size(p));
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    // The size passed in is the requested one, not the usable one that was counted, so it is
    // ignored.
    operator delete(p);
}
#pragma GCC diagnostic pop

namespace kavra::bench::request_build {

using namespace kavra::llm;

const std::size_t kImageBytes = full_or_smoke<std::size_t>(5 * 1024 * 1024, 16 * 1024);
const int kMessages = full_or_smoke(500, 20);
const int kToolResults = full_or_smoke(200, 8);

struct Fixture {
    std::map<std::string, std::string> files;
    std::vector<ChatMessage> messages;
};

const Fixture& fixture()
{
    // Built on the first call and shared by all later ones; the fixed seed gives the same image
    // bytes in every run.
    static const Fixture f = [] {
        Fixture out;
        std::mt19937 rng(42);
        for (int i = 0; i < 3; ++i) {
            std::string bytes = "\x89PNG\r\n\x1a\n";
            bytes.reserve(kImageBytes);
            while (bytes.size() < kImageBytes)
                bytes.push_back(static_cast<char>(rng() & 0xff));
            out.files["/att/image-" + std::to_string(i) + ".png"] = std::move(bytes);
        }
        int tool_results = 0;
        for (int i = 0; i < kMessages; ++i) {
            ChatMessage m;
            if (i % 2 == 0) {
                m.role = "user";
                m.content = "Сообщение пользователя номер " + std::to_string(i) + ": please look at the build log and fix the failing test.";
                // The three positions must be even to land in this user branch: 100, 250 and 400
                // of 500 messages, or 4, 10 and 16 of 20.
                if (i == kMessages / 5 || i == kMessages / 2 || i == kMessages * 4 / 5) {
                    // Maps the positions to images 0, 1 and 2: 100 * 3 / 500 is 0, 250 * 3 / 500
                    // is 1 and 400 * 3 / 500 is 2.
                    const std::string path = "/att/image-" + std::to_string(i * 3 / kMessages) + ".png";
                    m.attachments.push_back(kavra::llm::Attachment{path, "screen.png", "image/png", kImageBytes});
                }
            } else {
                m.role = "assistant";
                m.blocks.push_back(kavra::Json{{"type", "text"}, {"text", "Смотрю файл. Looking at the file now."}});
                // One call per assistant message until the quota is used up: of 250 assistant
                // messages the first 200 carry a call and its result, and the last 50 only text.
                const int calls = tool_results < kToolResults ? 1 : 0;
                for (int c = 0; c < calls && tool_results < kToolResults; ++c, ++tool_results) {
                    const std::string id = "toolu_" + std::to_string(tool_results);
                    m.blocks.push_back(kavra::Json{{"type", "tool_use"}, {"id", id}, {"name", "Read"},
                                                   {"input", {{"path", "/src/file" + std::to_string(tool_results) + ".cpp"}}}});
                    m.blocks.push_back(kavra::Json{{"type", "tool_result"}, {"tool_use_id", id},
                                                   {"content", std::string(2000, 'x') + " — конец файла"}});
                }
                m.blocks.push_back(kavra::Json{{"type", "text"}, {"text", "Готово: the test passes now."}});
            }
            out.messages.push_back(std::move(m));
        }
        return out;
    }();
    return f;
}

ChatMessageSources sources()
{
    ChatMessageSources s;
    s.read_attachment = [](const kavra::llm::Attachment& a) -> kavra::Result<std::optional<std::string>> {
        const auto& files = fixture().files;
        auto it = files.find(a.path);
        // An unknown path is a successful result holding no bytes, not an error.
        if (it == files.end())
            return std::optional<std::string>();
        // Returns a copy, so the fixture stays intact for the next build, and that copy is part of
        // the build's cost.
        return std::optional<std::string>(it->second);
    };
    return s;
}

std::string build_body(ApiFormat format)
{
    auto conversation = build_chat_messages(fixture().messages, std::string("Ты — помощник."), sources());
    if (!conversation)
        std::abort();
    ChatOptions options;
    options.max_tokens = 8192;
    kavra::Json body = build_request_body(std::move(*conversation), format, "model-x", options);
    return kavra::dump_compact(body);
}

void RequestBuild(benchmark::State& state)
{
    const ApiFormat format = state.range(0) == 0 ? ApiFormat::anthropic : ApiFormat::openai;
    // Generates the images and messages now, so that no timed round pays for it.
    fixture();
    // The prebuilt equivalent value for the baseline dump.
    kavra::Json prebuilt;
    {
        auto conversation = build_chat_messages(fixture().messages, std::string("Ты — помощник."), sources());
        if (!conversation)
            std::abort();
        ChatOptions options;
        options.max_tokens = 8192;
        prebuilt = build_request_body(std::move(*conversation), format, "model-x", options);
    }

    double build_seconds = 0;
    double base_seconds = 0;
    std::size_t body_bytes = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::string body = build_body(format);
        build_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        body_bytes = body.size();
        benchmark::DoNotOptimize(body);

        start = Clock::now();
        // Encodes the raw images separately, because the prebuilt body is only dumped again and
        // its construction isn't timed.
        for (const auto& [path, bytes] : fixture().files)
            benchmark::DoNotOptimize(base64_encode(bytes));
        std::string dumped = kavra::dump_compact(prebuilt);
        base_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(dumped);
    }

    // Peak memory of one build above what was live before it.
    const std::size_t before = g_live.load();
    // Drops the peak back to the current total, or the higher marks left by the loop would hide
    // this build's own. The fixture and the prebuilt body are live both before and during the
    // build, so they cancel out: 60 MiB before and a peak of 100 give 40.
    g_peak.store(before);
    {
        std::string body = build_body(format);
        benchmark::DoNotOptimize(body);
    }
    const std::size_t peak = g_peak.load() - before;

    state.counters["body_mib"] = static_cast<double>(body_bytes) / (1024.0 * 1024.0);
    state.counters["peak_mib"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["peak_vs_body"] = static_cast<double>(peak) / static_cast<double>(body_bytes);
    state.counters["ratio_vs_baseline"] = build_seconds / base_seconds;
}

int run(int argc, char** argv)
{
    // The argument picks the format: 0 is anthropic and 1 is openai, so its name reads as a flag
    // in the report.
    benchmark::RegisterBenchmark("RequestBuild", RequestBuild)
        ->Arg(0)->Arg(1)->ArgName("openai")->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::request_build
