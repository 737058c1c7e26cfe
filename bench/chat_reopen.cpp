// Reopening a chat that holds a long answer: `local_chat_get` through the real dispatcher, 30
// times, on a chat of a few short messages and one assistant answer of 20 MB (Markdown with
// Russian and English text, quotes and line breaks, so the reply has escapes to write). Prints,
// from one run, the resident memory after one opening (the peer) and after 30 openings, both
// taken once the answer is dropped: aim at most 2x. Also reported: the peak memory, the time of
// one opening and the memory while idle a second after the last one.
// A smoke run uses an answer of 200 KB and three openings.

#include "chats/records.hpp"
#include "core/json.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/dispatcher_driver.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kavra::bench::chat_reopen {

namespace fs = std::filesystem;
using namespace kavra::chats;

const std::size_t answer_bytes = full_or_smoke<std::size_t>(20'000'000, 200'000);
const int reopenings = full_or_smoke(30, 3);

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

std::string long_answer(std::size_t bytes)
{
    const std::string paragraph =
        "## Разбор сборки\n\nМодуль `core` собирается \"в два прохода\": сначала заголовки, потом код.\n"
        "- The linker reports `undefined reference to \"kavra::run\"`;\n"
        "- причина\tв порядке библиотек — \\\"core\\\" идёт раньше \"app\".\n\n";
    std::string text;
    text.reserve(bytes + paragraph.size());
    while (text.size() < bytes)
        text += paragraph;
    return text;
}

LocalChat make_long_chat(const std::string& id)
{
    LocalChat chat;
    chat.meta.id = id;
    chat.meta.title = "Длинный ответ";
    chat.meta.provider_id = "p";
    chat.meta.model = "m";
    chat.meta.created_at = 1'700'000'000;
    chat.meta.updated_at = 1'700'000'100;
    for (int n = 0; n < 6; ++n) {
        LocalMessage message;
        message.id = "m" + std::to_string(n);
        message.role = n % 2 == 0 ? "user" : "assistant";
        message.content = n % 2 == 0 ? "Помоги разобраться с ошибкой сборки" : "Sure, let me look at the log.";
        message.status = "done";
        message.created_at = 1'700'000'000 + n;
        chat.messages.push_back(std::move(message));
    }
    chat.messages.back().content = long_answer(answer_bytes);
    chat.messages.back().usage = Json{{"input", 1000}, {"output", 5'000'000}};
    return chat;
}

void ChatReopenFigures(benchmark::State& state)
{
    for (auto _ : state) {
        const fs::path home = scratch_folder("kavra-bench-chat-reopen");
        fs::create_directories(home / "chats");
        {
            std::ofstream out(home / "chats" / "long.jsonl", std::ios::binary);
            out << chat_file_bytes(make_long_chat("long"));
        }
        const auto file_bytes = fs::file_size(home / "chats" / "long.jsonl");
        {
            DispatcherDriver driver(home);
            const long before = status_kib("VmRSS");
            const auto start = Clock::now();
            std::size_t reply_bytes = driver.invoke("local_chat_get", Json{{"id", "long"}}).size();
            const double one_ms = seconds_since(start) * 1e3;
            const long after_one = status_kib("VmRSS");
            for (int i = 1; i < reopenings; ++i) {
                if (driver.invoke("local_chat_get", Json{{"id", "long"}}).size() != reply_bytes)
                    std::abort();
            }
            const long after_all = status_kib("VmRSS");
            std::this_thread::sleep_for(std::chrono::seconds(smoke_run() ? 0 : 1));
            const long idle = status_kib("VmRSS");
            const long peak = status_kib("VmHWM");

            std::printf("\nchat file %.1f MB, reply %.1f MB; one opening %.0f ms\n", file_bytes / 1e6,
                        reply_bytes / 1e6, one_ms);
            std::printf("resident memory: %.0f MiB before, %.0f MiB after one opening, %.0f MiB after %d "
                        "(%.2fx one opening, aim at most 2x), %.0f MiB idle a second later; peak %.0f MiB\n",
                        mib(before), mib(after_one), mib(after_all), reopenings,
                        static_cast<double>(after_all) / static_cast<double>(after_one), mib(idle), mib(peak));
            state.counters["rss_one_mib"] = mib(after_one);
            state.counters["rss_all_mib"] = mib(after_all);
            state.counters["ratio"] = static_cast<double>(after_all) / static_cast<double>(after_one);
        }
        fs::remove_all(home);
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("ChatReopenFigures", ChatReopenFigures)->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::chat_reopen
