// memory_get's work (the about text, every note read, parsed and sorted, the answer written as
// JSON) over 2,000 notes of about 1 KB, against `cat memory/*.md > /dev/null` of the same files
// in the same run. Aim: at most 3 times the peer.
// A smoke run reads 20 notes, once.

#include "core/json.hpp"
#include "ext/memory/store.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/memory_fixture.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace kavra::bench::memory_list {

void BM_MemoryList(benchmark::State& state)
{
    kavra::bench::MemoryStoreFixture fixture;
    const std::string peer = "cat " + (fixture.home / "memory").string() + "/*.md > /dev/null";

    double store_seconds = 0;
    double peer_seconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto about = kavra::ext::read_about(fixture.memory);
        auto notes = kavra::ext::load_notes(fixture.memory);
        kavra::OrderedJson list = kavra::OrderedJson::array();
        for (const auto& note : *notes)
            list.push_back(kavra::ext::note_to_json(note));
        auto text = kavra::dump_compact(kavra::OrderedJson{{"about", *about}, {"notes", std::move(list)}});
        store_seconds += kavra::bench::seconds_since(start);
        benchmark::DoNotOptimize(text);

        start = Clock::now();
        kavra::bench::run_shell(peer);
        peer_seconds += kavra::bench::seconds_since(start);
    }
    state.counters["ratio_vs_cat"] = store_seconds / peer_seconds;
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("BM_MemoryList", BM_MemoryList)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(full_or_smoke(20, 1));
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::memory_list
