// The agent's checkpoint of its answer: write_run_message of a 2 MB answer into a chat of 200
// messages (read under the store's lock, change, write atomically with the index), against
// the chat store's own atomic write of the same bytes. Prints both times and the ratio; aim
// at most 1.3x.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "agent/runtime/finish_run.hpp"
#include "chats/chat_store.hpp"
#include "chats/records.hpp"
#include "core/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr int kRounds = 20;

}  // namespace

int main()
{
    using namespace kavra;
    fs::path home = fs::temp_directory_path() / ("kavra-bench-checkpoint-" + std::to_string(::getpid()));
    fs::create_directories(home / "chats");
    auto store = chats::LocalChats::open(home);

    chats::LocalChat chat;
    chat.meta.id = "benchchat";
    chat.meta.title = "bench";
    for (int i = 0; i < 200; ++i) {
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
    while (text.size() < 2 * 1024 * 1024)
        text += paragraph;
    state.blocks.push_back(Json{{"type", "text"}, {"text", text}});
    state.input = 1000;
    state.output = 2000;

    double ours = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto start = Clock::now();
        auto written = agent::write_run_message(*store, "benchchat", "answer", "model", "streaming", state, std::nullopt,
                                                1700000000);
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        if (!written) {
            std::fprintf(stderr, "write failed: %s\n", written.error().message.c_str());
            return 1;
        }
    }

    auto final_chat = store->get_chat("benchchat");
    std::string bytes = chats::chat_file_bytes(*final_chat);
    double peer = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto start = Clock::now();
        (void)write_atomic(home / "chats" / "peer.bin", bytes);
        peer += std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::printf("agent checkpoint: write_run_message %.2f ms, write_atomic %.2f ms, ratio %.2fx (aim <= 1.3x) [%zu bytes]\n",
                ours / kRounds * 1000, peer / kRounds * 1000, ours / peer, bytes.size());
    fs::remove_all(home);
    return 0;
}
