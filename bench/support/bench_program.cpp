// The main of every benchmark executable: runs the benchmark named by the link it was started
// through (`bench_<name>`).

#include "bench_program.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "docs/pdf_text.hpp"

namespace kavra::bench {

namespace {

std::map<std::string, EntryMain, std::less<>>& entries()
{
    static std::map<std::string, EntryMain, std::less<>> registered;
    return registered;
}

// The console report, noting whether any run reported an error.
class ErrorNotingReporter final : public benchmark::ConsoleReporter {
public:
    ErrorNotingReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run>& reports) override
    {
        for (const Run& run : reports)
            failed = failed || run.error_occurred;
        ConsoleReporter::ReportRuns(reports);
    }
    bool failed = false;
};

}  // namespace

BenchmarkEntry::BenchmarkEntry(std::string_view source_file, EntryMain main)
{
    entries().emplace(std::filesystem::path(source_file).stem().string(), main);
}

int run_benchmarks(int argc, char** argv)
{
    // A smoke run's flag goes first, so the command line can still override it.
    std::vector<char*> args(argv, argv + argc);
    std::string one_iteration = "--benchmark_min_time=0";
    if (smoke_run())
        args.insert(args.begin() + 1, one_iteration.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    int status = 0;
    if (smoke_run()) {
        ErrorNotingReporter reporter;
        const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
        if (reporter.failed || ran == 0) {
            std::fprintf(stderr, "smoke run: %s\n", ran == 0 ? "no benchmark ran" : "a benchmark reported an error");
            status = 1;
        }
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return status;
}

std::filesystem::path benchmark_path(std::string_view name)
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / ("bench_" + std::string(name));
}

}  // namespace kavra::bench

int main(int argc, char** argv)
{
    // A benchmark that reads a PDF starts this executable as its extractor, the way the program
    // starts itself: such a start goes to the extractor before anything else.
    if (auto extracted = kavra::docs::run_pdf_text_mode(argc, argv))
        return *extracted;
    const std::string started_as = std::filesystem::path(argc > 0 ? argv[0] : "").filename().string();
    const std::string_view name = std::string_view(started_as).starts_with("bench_")
                                      ? std::string_view(started_as).substr(6)
                                      : std::string_view(started_as);
    const auto& registered = kavra::bench::entries();
    if (auto found = registered.find(name); found != registered.end())
        return found->second(argc, argv);
    std::fprintf(stderr, "%s: no benchmark of that name here; run one through its link, bench_<name>:\n",
                 started_as.c_str());
    for (const auto& [known, main] : registered)
        std::fprintf(stderr, "  bench_%s\n", known.c_str());
    return 2;
}
