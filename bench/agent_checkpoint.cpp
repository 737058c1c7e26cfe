// The agent's checkpoint of its answer: write_run_message of a 2 MB answer into a chat of 200
// messages (read under the store's lock, change, write atomically with the index), against
// the chat store's own atomic write of the same bytes. Prints both times and the ratio; aim
// at most 1.3x.
//
// The first write, which adds the answer to the chat, is not timed: the rounds measure the
// checkpoints that follow it. The two sides take turns round by round, so a busy moment of a
// shared machine falls on both alike, and the medians are compared; the means are printed too.
// A smoke run writes a small answer into a small chat, twice.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/runtime/finish_run.hpp"
#include "chats/chat_store.hpp"
#include "chats/records.hpp"
#include "core/store.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::agent_checkpoint {

namespace fs = std::filesystem;

int run(int, char**)
{
    // The medians take the middle two of an even count.
    const int rounds = full_or_smoke(20, 2);
    fs::path home = fs::temp_directory_path() / ("kavra-bench-checkpoint-" + std::to_string(::getpid()));
    fs::create_directories(home / "chats");
    auto store = chats::LocalChats::open(home);

    chats::LocalChat chat;
    chat.meta.id = "benchchat";
    chat.meta.title = "bench";
    for (int i = 0; i < full_or_smoke(200, 10); ++i) {
        chats::LocalMessage m;
        m.id = "m" + std::to_string(i);
        m.role = i % 2 ? "assistant" : "user";
        m.status = "done";
        m.content = std::string(2000, 'a' + static_cast<char>(i % 26));
        chat.messages.push_back(std::move(m));
    }
    if (!store->save_chat(chat, std::nullopt)) {
        std::fprintf(stderr, "could not seed the chat\n");
        return 1;
    }

    agent::RunSnapshot state;
    std::string paragraph = "Ответ агента с кодом и пояснениями. ";
    std::string text;
    while (text.size() < full_or_smoke<std::size_t>(2 * 1024 * 1024, 16 * 1024))
        text += paragraph;
    state.blocks.push_back(Json{{"type", "text"}, {"text", text}});
    state.input = 1000;
    state.output = 2000;

    auto checkpoint = [&] {
        return agent::write_run_message(*store, "benchchat", "answer", "model", "streaming", state, std::nullopt,
                                        1700000000);
    };
    if (auto first = checkpoint(); !first) {
        std::fprintf(stderr, "write failed: %s\n", first.error().message.c_str());
        return 1;
    }
    auto final_chat = store->get_chat("benchchat");
    std::string bytes = chats::chat_file_bytes(*final_chat);

    std::vector<double> ours;
    std::vector<double> peer;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        auto written = checkpoint();
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!written) {
            std::fprintf(stderr, "write failed: %s\n", written.error().message.c_str());
            return 1;
        }
        start = Clock::now();
        (void)write_atomic(home / "chats" / "peer.bin", bytes);
        peer.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v)
            sum += x;
        return sum / static_cast<double>(v.size());
    };
    std::printf("agent checkpoint: write_run_message %.2f ms, write_atomic %.2f ms, ratio %.2fx (aim <= 1.3x) "
                "[medians of %d rounds; means %.2f ms, %.2f ms, %.2fx] [%zu bytes]\n",
                median(ours) * 1000, median(peer) * 1000, median(ours) / median(peer), rounds, mean(ours) * 1000,
                mean(peer) * 1000, mean(ours) / mean(peer), bytes.size());
    fs::remove_all(home);
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::agent_checkpoint
