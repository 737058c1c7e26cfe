// The Edit tool's not-found report (the closest place to old_string, scored over every line
// with 12 sampled old lines) against a Read of the same file (read, decode, number the lines)
// as the baseline, from one run, aim at most 5x:
//   5 MiB of one-character lines with a 12-line old_string of long lines;
//   a 50,000-line source file with an old_string whose lines were remembered wrongly.
// A smoke run reports on 64 KiB and on 500 lines.

#include "agent/runtime/tool_outcome.hpp"
#include "agent/tools/files/not_found_report.hpp"
#include "agent/tools/files/read_tool.hpp"
#include "agent/tools/local_files.hpp"
#include "agent/tools/read_stamps.hpp"
#include "core/runtime.hpp"
#include "core/store.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kavra::bench::edit_report {

namespace fs = std::filesystem;

void compare(const char* label, kavra::Runtime& runtime, const fs::path& dir, const std::string& text,
             const std::string& old_text)
{
    const fs::path file = dir / "file.txt";
    if (!kavra::write_atomic(file, text))
        std::abort();
    kavra::agent::FileToolContext context;
    context.files = std::make_shared<kavra::agent::LocalFiles>(runtime, dir);
    context.stamps = std::make_shared<kavra::agent::ReadStamps>();
    context.runtime = &runtime;
    const kavra::Json input = {{"file_path", file.string()}, {"limit", 100000000}};
    std::size_t read_bytes = 0;
    const double read_s = seconds_of(
        [&] {
            auto outcome = boost::asio::co_spawn(runtime.executor(), kavra::agent::read_tool(context, input),
                                                 boost::asio::use_future)
                               .get();
            read_bytes = outcome.text.size();
        },
        5);
    std::string report;
    const double report_s = seconds_of([&] { report = kavra::agent::not_found_report(text, old_text); }, 5);
    std::printf("%s: Read %.1f ms (%zu bytes shown); not_found_report %.1f ms (%.2fx, aim at most 5x)\n  %s\n", label,
                read_s * 1e3, read_bytes, report_s * 1e3, report_s / read_s,
                report.substr(0, std::min<std::size_t>(report.size(), 160)).c_str());
}

void ReportFigures(benchmark::State& state)
{
    for (auto _ : state) {
        kavra::Runtime runtime(kavra::Runtime::Threads{2, 2});
        const fs::path dir = fs::temp_directory_path() / ("kavra-bench-report-" + kavra::random_id());
        fs::create_directories(dir);
        std::printf("\n");

        std::string tiny;
        while (tiny.size() < full_or_smoke<std::size_t>(5u * 1024 * 1024, 64 * 1024) - 2)
            tiny += "a\n";
        std::string long_old;
        for (int i = 0; i < 12; ++i)
            long_old += "this is a long remembered line number " + std::to_string(i) + std::string(200, 'q') + "\n";
        compare("5 MiB of one-character lines", runtime, dir, tiny, long_old);

        std::string source;
        const int lines = full_or_smoke(50000, 500);
        for (int i = 0; i < lines; ++i)
            source += "    result_" + std::to_string(i) + " = transform(input_" + std::to_string(i % 977)
                      + ", options);\n";
        std::string remembered;
        for (int i = lines * 31 / 50; i < lines * 31 / 50 + 12; ++i)
            remembered += "    result_" + std::to_string(i) + " = transform(input_" + std::to_string(i % 977)
                          + ", opts);\n";
        compare("50,000-line source file", runtime, dir, source, remembered);
        fs::remove_all(dir);
        runtime.join();
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("ReportFigures", ReportFigures)->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::edit_report
