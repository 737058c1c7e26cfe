// The local chat store on a seeded folder: KAVRA_BENCH_CHATS chats (10,000 when unset; Russian
// and English text, tool blocks) plus one 2,000-message chat of about 5 MB. Prints, from one
// run, ratios against what a plain tool does on the same folder:
//   list (warm index, and with one chat changed) against `find chats -name '*.jsonl' -printf`,
//   aim at most 4x;
//   search (warm index), cold list and cold search against `grep -rilF`, aim at most 3x warm
//   and 6x cold; with the files and bytes read and the longest lock wait a probe thread saw
//   (which bounds the longest hold from below);
//   the agent checkpoint (a compound update replacing the big chat's streaming message)
//   against write_atomic of the same bytes, aim at most 3x; and the checkpoint while a search
//   runs on another thread, aim at most 2x a lone checkpoint.
// A smoke run seeds 20 chats and a big one of 20 messages.

#include "chats/chat_files.hpp"
#include "chats/chat_store.hpp"
#include "chats/records.hpp"
#include "core/store.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/chat_fixture.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kavra::bench::chat_store {

namespace fs = std::filesystem;
using namespace kavra::chats;

// Counts the reads of the store, passing everything to the disk.
class CountingFiles : public ChatFiles {
public:
    std::atomic<std::size_t> reads{0};
    std::atomic<std::size_t> bytes{0};
    Result<std::string> read(const fs::path& path) override
    {
        auto out = disk_->read(path);
        ++reads;
        if (out)
            bytes += out->size();
        return out;
    }
    Result<std::optional<std::string>> read_unless(const fs::path& path, std::string_view known) override
    {
        auto out = disk_->read_unless(path, known);
        ++reads;
        if (out)
            bytes += *out ? (*out)->size() : known.size();
        return out;
    }
    Result<std::vector<std::string>> list(const fs::path& folder) override { return disk_->list(folder); }
    Stamp stamp(const fs::path& path) override { return disk_->stamp(path); }
    Result<void> write_atomic(const fs::path& path, std::string_view bytes) override
    {
        return disk_->write_atomic(path, bytes);
    }
    Result<void> write_cache(const fs::path& path, std::string_view bytes) override
    {
        return disk_->write_cache(path, bytes);
    }
    Result<void> remove(const fs::path& path) override { return disk_->remove(path); }
    void reset()
    {
        reads = 0;
        bytes = 0;
    }

private:
    std::shared_ptr<ChatFiles> disk_ = make_disk_chat_files();
};

void write_plain(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Takes the store lock over and over while an operation runs; keeps the longest wait.
class LockProbe {
public:
    explicit LockProbe(LocalChats& store)
        : thread_([this, &store] {
            while (!stop_) {
                const auto start = Clock::now();
                { auto held = store.hold(); }
                const double waited = std::chrono::duration<double>(Clock::now() - start).count();
                longest_ = std::max(longest_.load(), waited);
                std::this_thread::yield();
            }
        })
    {
    }
    double finish()
    {
        stop_ = true;
        thread_.join();
        return longest_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<double> longest_{0};
    std::thread thread_;
};

void StoreFigures(benchmark::State& state)
{
    for (auto _ : state) {
    }
    const char* env = std::getenv("KAVRA_BENCH_CHATS");
    const int count = env ? std::max(1, std::atoi(env)) : full_or_smoke(10'000, 20);

    std::string pattern = (fs::temp_directory_path() / "kavra-bench-chats-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    const fs::path home = pattern;
    const fs::path chats = home / "chats";
    fs::create_directories(chats);
    for (int i = 0; i < count; ++i) {
        const std::string id = "chat-" + std::to_string(i);
        write_plain(chats / (id + ".jsonl"), chat_file_bytes(make_chat(id, i, 6, i % 100 == 7, 0)));
    }
    const int big_messages = full_or_smoke(2000, 20);
    LocalChat big = make_chat("big", count, big_messages, false, full_or_smoke<std::size_t>(2300, 100));
    write_plain(chats / "big.jsonl", chat_file_bytes(big));

    auto files = std::make_shared<CountingFiles>();
    LocalChats store(chats, home / "attachments", files);
    const std::string quoted = "'" + chats.string() + "'";
    const std::string find_cmd = "find " + quoted + " -name '*.jsonl' -printf '%s %T@\\n' > /dev/null";
    const std::string grep_cmd = std::string("LC_ALL=C.UTF-8 grep -rilF -- '") + kNeedle + "' " + quoted + " > /dev/null";

    auto must_list = [&](std::optional<std::string_view> query) {
        auto out = store.list(query);
        if (!out)
            std::abort();
        return out->size();
    };
    // Warm-up: builds index.json and brings the files into the page cache.
    must_list(std::nullopt);
    run_shell(grep_cmd);

    std::printf("\n%d chats + one of %d messages (%.1f MB)\n", count, big_messages,
                static_cast<double>(fs::file_size(chats / "big.jsonl")) / 1e6);

    const double find_s = seconds_of([&] { run_shell(find_cmd); }, 5);
    const double list_s = seconds_of([&] { must_list(std::nullopt); }, 5);
    int change = 0;
    const double list_changed_s = seconds_of(
        [&] {
            const std::string id = "chat-" + std::to_string(change % count);
            write_plain(chats / (id + ".jsonl"), chat_file_bytes(make_chat(id, change % count, 7, false, 0)));
            ++change;
            must_list(std::nullopt);
        },
        5);
    std::printf("find: %.1f ms; list warm: %.1f ms (%.2fx), one chat changed: %.1f ms (%.2fx); aim at most 4x\n",
                find_s * 1e3, list_s * 1e3, list_s / find_s, list_changed_s * 1e3, list_changed_s / find_s);

    const double grep_s = seconds_of([&] { run_shell(grep_cmd); }, 3);
    std::size_t found = 0;
    files->reset();
    LockProbe probe_search(store);
    const double search_s = seconds_of([&] { found = must_list(std::string_view(kNeedle)); }, 3);
    const double search_lock = probe_search.finish();
    std::printf("grep: %.1f ms; search warm: %.1f ms (%.2fx, aim at most 3x), %zu found; "
                "per search %zu files, %.1f MB read; longest lock wait %.1f ms\n",
                grep_s * 1e3, search_s * 1e3, search_s / grep_s, found, files->reads.load() / 3,
                static_cast<double>(files->bytes.load()) / 3e6, search_lock * 1e3);

    files->reset();
    LockProbe probe_cold(store);
    const double cold_list_s = seconds_of(
        [&] {
            fs::remove(chats / "index.json");
            must_list(std::nullopt);
        },
        3);
    const double cold_list_lock = probe_cold.finish();
    std::printf("cold list: %.1f ms (%.2fx grep, aim at most 6x); per list %zu files, %.1f MB read; "
                "longest lock wait %.1f ms\n",
                cold_list_s * 1e3, cold_list_s / grep_s, files->reads.load() / 3,
                static_cast<double>(files->bytes.load()) / 3e6, cold_list_lock * 1e3);
    files->reset();
    const double cold_search_s = seconds_of(
        [&] {
            fs::remove(chats / "index.json");
            must_list(std::string_view(kNeedle));
        },
        3);
    std::printf("cold search: %.1f ms (%.2fx grep, aim at most 6x); per search %zu files, %.1f MB read\n",
                cold_search_s * 1e3, cold_search_s / grep_s, files->reads.load() / 3,
                static_cast<double>(files->bytes.load()) / 3e6);

    // The agent checkpoint: the streaming message is the big chat's last one.
    int round = 0;
    auto checkpoint = [&] {
        ++round;
        auto done = store.update_chat("big", [&](LocalChat& chat) -> kavra::Result<void> {
            chat.messages.back().content = "Промежуточный ответ, шаг " + std::to_string(round);
            return {};
        });
        if (!done)
            std::abort();
    };
    const std::string big_bytes = chat_file_bytes(big);
    const double write_s = seconds_of(
        [&] {
            if (!kavra::write_atomic(home / "plain.jsonl", big_bytes))
                std::abort();
        },
        9);
    // Best of more runs than elsewhere: each checkpoint flushes its chat file, and a flush
    // waits for whatever else the machine has queued on the disk.
    const double checkpoint_s = seconds_of(checkpoint, 9);
    std::atomic<bool> searching{true};
    std::thread search_thread([&] {
        while (searching)
            must_list(std::string_view(kNeedle));
    });
    const double checkpoint_busy_s = seconds_of(checkpoint, 9);
    searching = false;
    search_thread.join();
    std::printf("write_atomic: %.1f ms; checkpoint: %.1f ms (%.2fx, aim at most 3x); "
                "during a search: %.1f ms (%.2fx a lone one, aim at most 2x)\n",
                write_s * 1e3, checkpoint_s * 1e3, checkpoint_s / write_s, checkpoint_busy_s * 1e3,
                checkpoint_busy_s / checkpoint_s);
    fs::remove_all(home);
}
int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("StoreFigures", StoreFigures)->Iterations(1);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::chat_store
