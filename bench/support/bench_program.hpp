// One executable holds many benchmarks. Each source of bench/ registers its entry under its own
// file's name, and `bench_<name>`, a link to the executable beside it, runs that benchmark alone:
// every benchmark links the whole back end, so one executable for many saves a link and its
// few hundred megabytes for each of them.
#pragma once

#include <filesystem>
#include <string_view>

namespace kavra::bench {

using EntryMain = int (*)(int argc, char** argv);

// Registers a benchmark's main at start-up under the name of `source_file` without its folder
// and extension (pass `__FILE__`). Define one, as a namespace-scope object, in each source.
class BenchmarkEntry {
public:
    BenchmarkEntry(std::string_view source_file, EntryMain main);
};

// The main of a benchmark made with Google Benchmark: runs what its entry registered (with
// benchmark::RegisterBenchmark) by the flags of the command line. A smoke run gives every
// benchmark one iteration and fails when one of them reports an error or none ran.
int run_benchmarks(int argc, char** argv);

// `bench_<name>` beside this executable, which runs the benchmark `name`.
std::filesystem::path benchmark_path(std::string_view name);

}  // namespace kavra::bench
