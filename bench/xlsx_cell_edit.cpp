// Setting one cell of a 20 MB workbook whose sheet part is 40 MB (edit_xlsx_cells: find the
// edited row, replace one element, drop the formulas' cached results, re-compress the sheet, copy
// every other entry raw), against two peers in the same run:
// - a plain parse-and-rewrite: the same package opened, the same sheet part read and walked by
//   the same XML reader and written back unchanged by the same package writer; aim at most 1.5x
//   in time and in peak memory;
// - Info-ZIP `zip -q -6` packing the same workbook's parts from disk (starting it included); aim
//   at most 1x.
// The edit and the parse-and-rewrite each run in a forked child that reads the workbook from disk,
// so each peak resident size (wait4's maxrss) is that work's alone on top of the same small
// process; the child that only reads the workbook gives that floor.
// A smoke run edits a sheet part of 40 KiB.

#include "core/json.hpp"
#include "docs/edit/cells.hpp"
#include "docs/edit/package.hpp"
#include "docs/office_zip.hpp"
#include "docs/xml_events.hpp"
#include "docs/zip_writer.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kavra::bench::xlsx_cell_edit {

namespace fs = std::filesystem;

constexpr const char* sheet_path = "xl/worksheets/sheet1.xml";

// A sheet of random 15-digit numbers, ten to a row, and a row total whose formula holds its
// cached result, about `bytes` long: digits compress about as well as real figures do.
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
        xml += "<c r=\"K" + r + "\"><f>SUM(A" + r + ":J" + r + ")</f><v>" + std::to_string(digits(random)) + "</v></c>";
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
        {sheet_path, random_sheet(full_or_smoke<std::size_t>(40u * 1024 * 1024, 40 * 1024), random)},
        {"xl/media/image1.bin", std::move(picture)},
    };
}

// The peer: the sheet part read, walked and written back as it was, by the code the edit uses.
std::size_t parse_and_rewrite(const std::string& book)
{
    auto zip = kavra::docs::OfficeZip::open(book);
    if (!zip)
        std::abort();
    auto part = kavra::docs::read_part_for_edit(*zip, sheet_path);
    if (!part || !*part)
        std::abort();
    std::size_t elements = 0;
    kavra::docs::walk_xml(**part, [&](const kavra::docs::XmlEvent& event) {
        elements += event.kind == kavra::docs::XmlEventKind::start;
        return true;
    });
    if (elements == 0)
        std::abort();
    kavra::docs::ReplacedParts replaced;
    replaced[sheet_path] = std::move(**part);
    auto written = kavra::docs::rewrite_zip(book, replaced, {});
    if (!written)
        std::abort();
    return written->size();
}

struct ChildFigures {
    double seconds = 0;
    double peak_mib = 0;  // the child's peak resident size
    std::size_t bytes = 0;  // what the work produced
};

// `work` on the workbook as read from `book_path`, in a forked child: its wall time (the
// reading excluded) and its peak resident size.
ChildFigures in_child(const fs::path& book_path, const std::function<std::size_t(const std::string&)>& work)
{
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        std::abort();
    const pid_t pid = ::fork();
    if (pid < 0)
        std::abort();
    if (pid == 0) {
        ::close(pipe_ends[0]);
        const std::string book = read_file(book_path);
        const auto start = Clock::now();
        ChildFigures figures;
        figures.bytes = work(book);
        figures.seconds = seconds_since(start);
        const bool sent = ::write(pipe_ends[1], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    ChildFigures figures;
    const bool got = ::read(pipe_ends[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    ::close(pipe_ends[0]);
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !got || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::abort();
    figures.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
    return figures;
}

// The best time and the lowest peak over rounds.
void keep_best(ChildFigures& best, const ChildFigures& round)
{
    best.seconds = std::min(best.seconds, round.seconds);
    best.peak_mib = std::min(best.peak_mib, round.peak_mib);
    best.bytes = round.bytes;
}

void XlsxCellEditFigures(benchmark::State& state)
{
    for (auto _ : state) {
        const fs::path dir = kavra::bench::scratch_folder("kavra-bench-xlsx-edit");
        std::string names;
        std::size_t book_bytes = 0;
        std::size_t sheet_bytes = 0;
        {
            const auto parts = workbook_parts();
            for (const kavra::docs::ZipPart& part : parts) {
                fs::create_directories((dir / "parts" / part.name).parent_path());
                std::ofstream(dir / "parts" / part.name, std::ios::binary) << part.data;
                names += " '" + part.name + "'";
            }
            auto book = kavra::docs::write_zip(parts, std::chrono::system_clock::now());
            if (!book)
                std::abort();
            std::ofstream(dir / "book.xlsx", std::ios::binary) << *book;
            book_bytes = book->size();
            sheet_bytes = parts[3].data.size();
        }
        // The children start from this process as it is now: hand the workbook's memory back.
        ::malloc_trim(0);

        const kavra::Json cells = {{full_or_smoke<std::string>("B50000", "B50"), 42}};
        const std::string zip_cmd =
            "cd '" + (dir / "parts").string() + "' && rm -f ../peer.xlsx && zip -q -6 -X ../peer.xlsx" + names;
        run_shell(zip_cmd);  // warm the page cache

        const ChildFigures worst{1e9, 1e9, 0};
        ChildFigures edit = worst;
        ChildFigures plain = worst;
        ChildFigures floor = worst;
        int round = 0;
        for (int i = 0; i < full_or_smoke(3, 1); ++i) {
            alternate(
                round,
                [&] {
                    keep_best(edit, in_child(dir / "book.xlsx", [&](const std::string& book) {
                                  auto edited = kavra::docs::edit_xlsx_cells(book, cells);
                                  if (!edited)
                                      std::abort();
                                  return edited->size();
                              }));
                },
                [&] { keep_best(plain, in_child(dir / "book.xlsx", parse_and_rewrite)); });
            keep_best(floor, in_child(dir / "book.xlsx", [](const std::string& book) { return book.size(); }));
        }
        const double zip_seconds = seconds_of([&] { run_shell(zip_cmd); }, 3);

        std::printf("\nworkbook %llu bytes, sheet part %llu bytes; a child that only reads the workbook peaks at "
                    "%.0f MiB\n",
                    static_cast<unsigned long long>(book_bytes), static_cast<unsigned long long>(sheet_bytes),
                    floor.peak_mib);
        std::printf("  plain parse-and-rewrite: %.1f ms, peak %.0f MiB (%llu bytes)\n", plain.seconds * 1e3,
                    plain.peak_mib, static_cast<unsigned long long>(plain.bytes));
        std::printf("  edit_xlsx_cells:         %.1f ms, peak %.0f MiB (%llu bytes)\n", edit.seconds * 1e3,
                    edit.peak_mib, static_cast<unsigned long long>(edit.bytes));
        std::printf("  edit / parse-and-rewrite: time %.2fx, peak %.2fx (aim at most 1.5x each)\n",
                    edit.seconds / plain.seconds, edit.peak_mib / plain.peak_mib);
        std::printf("  zip -q -6 %.1f ms: edit / zip %.2fx (aim at most 1x)\n", zip_seconds * 1e3,
                    edit.seconds / zip_seconds);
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
