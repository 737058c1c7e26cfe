// Serialising agent events: one million "delta" and one million "block" events (a thousand of
// each in a smoke run) written by the field-order writer, against nlohmann::json::dump of equal
// objects built per event. Prints both times and the ratio; aim at most 1x.

#include <chrono>
#include <cstdio>
#include <string>

#include "agent/runtime/agent_event.hpp"
#include "core/json.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::agent_events {

int run(int, char**)
{
    const int events = full_or_smoke(1000000, 1000);
    const std::string chat = "6f1c2a9b3d4e5f60718293a4";
    const std::string msg = "0a1b2c3d4e5f60718293a4b5";
    const std::string piece = "Сейчас посмотрю файл src/main.cpp и ";
    const Json block = {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", "Read"}, {"input", {{"file_path", "src/a.cpp"}}}};

    std::size_t sink = 0;
    auto ours_start = Clock::now();
    std::string buffer;
    for (int i = 0; i < events; ++i) {
        buffer.clear();
        agent::append_agent_event_text(buffer, agent::ev::Delta{chat, msg, piece});
        sink += buffer.size();
        buffer.clear();
        agent::append_agent_event_text(buffer, agent::ev::Block{chat, msg, block});
        sink += buffer.size();
    }
    double ours = seconds_since(ours_start);

    auto peer_start = Clock::now();
    for (int i = 0; i < events; ++i) {
        OrderedJson delta = {{"type", "delta"}, {"chatId", chat}, {"msgId", msg}, {"text", piece}};
        sink += delta.dump().size();
        OrderedJson with_block = {{"type", "block"}, {"chatId", chat}, {"msgId", msg}, {"block", OrderedJson(block)}};
        sink += with_block.dump().size();
    }
    double peer = seconds_since(peer_start);

    std::printf("agent events: writer %.3f s, nlohmann dump %.3f s, ratio %.2fx (aim <= 1x) [%zu bytes]\n", ours,
                peer, ours / peer, sink);
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::agent_events
