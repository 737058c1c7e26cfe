// Setting one cell of a 20 MB workbook whose sheet part is 40 MB (edit_xlsx_cells: read the
// sheet's rows and cells, replace one element, re-compress the sheet, copy every other entry
// raw), against Info-ZIP `zip -q -6` packing the same workbook's parts from disk, in the same
// run. Aim at most 1x. zip runs as a child process, so its figure includes starting it.
// A smoke run edits a sheet part of 40 KiB.

#include "core/json.hpp"
#include "docs/edit/cells.hpp"
#include "docs/zip_writer.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kavra::bench::xlsx_cell_edit {

namespace fs = std::filesystem;

// A sheet of random 15-digit numbers, ten to a row, about `bytes` long: digits compress about
// as well as real figures do.
std::string random_sheet(std::size_t bytes, std::mt19937_64& random)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    std::uniform_int_distribution<std::uint64_t> digits(100'000'000'000'000, 999'999'999'999'999);
    for (std::uint32_t row = 1; xml.size() < bytes; ++row) {
        const std::string r = std::to_string(row);
        xml += "<row r=\"" + r + "\">";
        for (char column = 'A'; column <= 'J'; ++column)
            xml += std::string("<c r=\"") + column + r + "\"><v>" + std::to_string(digits(random)) + "</v></c>";
        xml += "</row>";
    }
    return xml + "</sheetData></worksheet>";
}

std::vector<kavra::docs::ZipPart> workbook_parts()
{
    std::mt19937_64 random(7);
    // A picture's worth of bytes that do not compress: with the sheet, about 20 MB packed.
    std::string picture(full_or_smoke<std::size_t>(10u * 1024 * 1024, 10 * 1024), '\0');
    for (char& byte : picture)
        byte = static_cast<char>(random());
    return {
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"},
        {"xl/workbook.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
         "<sheet name=\"Лист1\" sheetId=\"1\" r:id=\"rId1\"/></sheets><calcPr calcId=\"191029\"/></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
         "worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml", random_sheet(full_or_smoke<std::size_t>(40u * 1024 * 1024, 40 * 1024), random)},
        {"xl/media/image1.bin", std::move(picture)},
    };
}

void XlsxCellEditFigures(benchmark::State& state)
{
    for (auto _ : state) {
        const fs::path dir = kavra::bench::scratch_folder("kavra-bench-xlsx-edit");
        const auto parts = workbook_parts();
        std::string names;
        for (const kavra::docs::ZipPart& part : parts) {
            fs::create_directories((dir / "parts" / part.name).parent_path());
            std::ofstream(dir / "parts" / part.name, std::ios::binary) << part.data;
            names += " '" + part.name + "'";
        }
        auto book = kavra::docs::write_zip(parts, std::chrono::system_clock::now());
        if (!book)
            std::abort();
        const kavra::Json cells = {{full_or_smoke<std::string>("B50000", "B50"), 42}};
        const std::string zip_cmd =
            "cd '" + (dir / "parts").string() + "' && rm -f ../peer.xlsx && zip -q -6 -X ../peer.xlsx" + names;
        run_shell(zip_cmd);  // warm the page cache

        std::size_t ours_bytes = 0;
        const double ours = seconds_of(
            [&] {
                auto edited = kavra::docs::edit_xlsx_cells(*book, cells);
                if (!edited)
                    std::abort();
                ours_bytes = edited->size();
            },
            3);
        const double theirs = seconds_of([&] { run_shell(zip_cmd); }, 3);
        std::printf("\nworkbook %llu bytes, sheet part %llu bytes: zip -q -6 %.1f ms; edit_xlsx_cells %.1f ms (%llu "
                    "bytes) (%.2fx, aim at most 1x)\n",
                    static_cast<unsigned long long>(book->size()),
                    static_cast<unsigned long long>(parts[3].data.size()), theirs * 1e3, ours * 1e3,
                    static_cast<unsigned long long>(ours_bytes), ours / theirs);
        fs::remove_all(dir);
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("XlsxCellEditFigures", XlsxCellEditFigures)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::xlsx_cell_edit
