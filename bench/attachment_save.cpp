// local_attachment_save of a 50 MiB body through the real dispatcher (raw body, x-name and
// x-mime headers, the blocking pool, the atomic write), against write_atomic of the same bytes
// in the same run. Aim at most 1.2x. A smoke run saves 64 KiB, once.

#include "core/store.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/dispatcher_driver.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

namespace kavra::bench::attachment_save {

namespace fs = std::filesystem;

void AttachmentSaveFigures(benchmark::State& state)
{
    for (auto _ : state) {
    }
    const fs::path home = kavra::bench::scratch_folder("kavra-bench-attachments");
    kavra::bench::DispatcherDriver driver(home);
    const std::string bytes(full_or_smoke(std::size_t{50} << 20, std::size_t{64} << 10), 'a');
    // The bridge hands the command a body it already holds: the copy made here for each call is
    // left out of the figure.
    auto save_once = [&] {
        kavra::host::RawBody body{bytes, {{"x-name", "video.mp4"}, {"x-mime", "video/mp4"}}};
        const auto start = kavra::bench::Clock::now();
        driver.invoke("local_attachment_save", kavra::Json::object(), std::move(body));
        return kavra::bench::seconds_since(start);
    };
    int n = 0;
    auto write = [&] {
        if (!kavra::write_atomic(home / ("peer-" + std::to_string(n++) + ".bin"), bytes))
            std::abort();
    };
    save_once();
    write();
    double save_s = 1e9;
    for (int i = 0; i < full_or_smoke(5, 1); ++i)
        save_s = std::min(save_s, save_once());
    const double write_s = kavra::bench::seconds_of(write, 5);
    std::printf("local_attachment_save 50 MiB: %.1f ms; write_atomic: %.1f ms; ratio %.2f (aim <= 1.2)\n",
                save_s * 1000, write_s * 1000, save_s / write_s);
    state.counters["ratio_vs_write_atomic"] = save_s / write_s;
    fs::remove_all(home);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("AttachmentSaveFigures", AttachmentSaveFigures)->Iterations(1);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::attachment_save
