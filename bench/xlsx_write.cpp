// The Excel writer (tables_to_xlsx: lines into sheets, number recognition, SpreadsheetML, then a
// Deflate level 6 package through libzip) on 100,000 CSV rows of 10 columns, against Info-ZIP
// `zip -q -6` packing its own generated parts, written to disk, in the same run. Aim at most 2x.
// zip runs as a child process, so its figure includes starting it; ours includes building the
// parts.
// A smoke run writes 100 rows.

#include "docs/xlsx_writer.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kavra::bench::xlsx_write {

namespace fs = std::filesystem;

// Rows of text, integers, decimal-comma numbers, percentages, quoted fields and dates.
std::string csv_rows(int rows)
{
    std::string out = "id,name,city,amount,share,price,code,date,note,total\n";
    for (int i = 1; i < rows; ++i) {
        const std::string n = std::to_string(i);
        out += n + ",Товар " + n + ",Москва,\"1 234,5\"," + std::to_string(i % 100) + "%," + std::to_string(i % 977) + ".25,"
               + "007" + n + ",15.01.2024,\"примечание, с запятой\",=D" + std::to_string(i + 1) + "*2\n";
    }
    return out;
}

void XlsxWriteFigures(benchmark::State& state)
{
    for (auto _ : state) {
        const fs::path dir = kavra::bench::scratch_folder("kavra-bench-xlsx");
        const std::string text = csv_rows(full_or_smoke(100'000, 100));
        std::string names;
        for (const kavra::docs::ZipPart& part : kavra::docs::xlsx_parts(text)) {
            fs::create_directories((dir / "parts" / part.name).parent_path());
            std::ofstream(dir / "parts" / part.name, std::ios::binary) << part.data;
            names += " '" + part.name + "'";
        }
        const std::string zip_cmd =
            "cd '" + (dir / "parts").string() + "' && rm -f ../peer.xlsx && zip -q -6 -X ../peer.xlsx" + names;
        run_shell(zip_cmd);  // warm the page cache

        std::size_t ours_bytes = 0;
        const double ours = seconds_of(
            [&] {
                auto bytes = kavra::docs::tables_to_xlsx(text);
                if (!bytes)
                    std::abort();
                ours_bytes = bytes->size();
            },
            3);
        const double theirs = seconds_of([&] { run_shell(zip_cmd); }, 3);
        std::printf("\n100,000 rows x 10: zip -q -6 %.1f ms (%llu bytes); tables_to_xlsx %.1f ms (%llu bytes) (%.2fx, aim "
                    "at most 2x)\n",
                    theirs * 1e3, static_cast<unsigned long long>(fs::file_size(dir / "peer.xlsx")), ours * 1e3,
                    static_cast<unsigned long long>(ours_bytes), ours / theirs);
        fs::remove_all(dir);
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("XlsxWriteFigures", XlsxWriteFigures)->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::xlsx_write
