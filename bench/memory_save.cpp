// 1,000 saves of existing notes into a store of 2,000 notes with a 2,000-line index, against
// write_atomic of the same note bytes plus the same index bytes (the two writes a save cannot
// avoid) in the same run. Aim: at most 1.5 times the peer.
// A smoke run saves 10 notes into a store of 20.

#include "core/store.hpp"
#include "ext/memory/commands.hpp"
#include "ext/memory/note.hpp"
#include "ext/memory/store.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/memory_fixture.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace kavra::bench::memory_save {

void BM_MemorySave(benchmark::State& state)
{
    kavra::bench::MemoryStoreFixture fixture;
    std::string body(1000, 'x');
    double store_seconds = 0;
    double peer_seconds = 0;
    for (auto _ : state) {
        for (int i = 0; i < full_or_smoke(1000, 10); ++i) {
            std::string id = "note-" + std::to_string(i * 2 % kavra::bench::MemoryStoreFixture::note_count);
            kavra::ext::NoteInput input{.id = id, .title = "Заметка " + std::to_string(i), .text = body};
            auto start = Clock::now();
            auto saved = kavra::ext::save_note(fixture.memory, input);
            store_seconds += kavra::bench::seconds_since(start);
            if (!saved)
                std::abort();

            auto note_bytes = kavra::ext::note_file_text(*saved);
            auto index = kavra::ext::read_memory_index(fixture.memory);
            std::string index_bytes;
            for (const auto& line : **index)
                index_bytes += line + "\n";
            auto peer_dir = fixture.home / "peer";
            start = Clock::now();
            if (!kavra::write_atomic(peer_dir / (id + ".md"), note_bytes)
                || !kavra::write_atomic(peer_dir / "MEMORY.md", index_bytes))
                std::abort();
            peer_seconds += kavra::bench::seconds_since(start);
        }
    }
    state.counters["ratio_vs_write_atomic"] = store_seconds / peer_seconds;
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("BM_MemorySave", BM_MemorySave)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::memory_save
