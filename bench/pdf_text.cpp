// PDF text through the document reader, the extractor child's start included, against
// `pdftotext file.pdf -` on the same 300-page text PDF in the same run; aim at most 1.2x. The
// extractor's start-up alone is reported too (a one-page PDF of one word). The extractor is this
// benchmark's own executable, started as the program starts it (support/bench_program.cpp). A
// smoke run reads 3 pages.

#include "core/store.hpp"
#include "core/timing.hpp"
#include "docs/extract_document_text.hpp"
#include "docs/pdf_text.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/office/pdf_file.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kavra::bench::pdf_text {

void PdfTextFigures(benchmark::State& state)
{
    for (auto _ : state) {
        const auto dir = kavra::bench::scratch_folder("kavra-bench-pdf");
        std::vector<std::string> pages;
        for (int page = 0; page < full_or_smoke(300, 3); ++page) {
            std::vector<std::string> lines;
            for (int line = 0; line < 45; ++line)
                lines.push_back("Page " + std::to_string(page + 1) + ", line " + std::to_string(line + 1)
                                + ": the quick brown fox jumps over the lazy dog again");
            pages.push_back(kavra::docs::test::text_page(lines));
        }
        const std::string pdf = kavra::docs::test::pdf_of(pages);
        const std::string tiny = kavra::docs::test::pdf_of({kavra::docs::test::text_page({"word"})});
        if (!kavra::write_atomic(dir / "book.pdf", pdf))
            std::abort();

        kavra::docs::DocumentReading reading;
        reading.pdf = kavra::docs::pdf_extractor(kavra::Timing::defaults());
        std::size_t chars = 0;
        const double ours = seconds_of(
            [&] {
                auto text = kavra::docs::extract_document_text(dir / "book.pdf", pdf, reading);
                if (!text || !*text)
                    std::abort();
                chars = (*text)->size();
            },
            5);
        const double start_up = seconds_of(
            [&] {
                if (!kavra::docs::extract_document_text(dir / "tiny.pdf", tiny, reading))
                    std::abort();
            },
            5);
        const std::string peer = "pdftotext " + (dir / "book.pdf").string() + " - > /dev/null";
        const double theirs = seconds_of([&] { run_shell(peer); }, 5);
        std::printf("\n300-page PDF: extract_document_text %.1f ms (%zu bytes of text), pdftotext %.1f ms: %.2fx "
                    "(aim at most 1.2x); the extractor's start-up alone %.1f ms\n",
                    ours * 1e3, chars, theirs * 1e3, ours / theirs, start_up * 1e3);
        std::filesystem::remove_all(dir);
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("PdfTextFigures", PdfTextFigures)->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::pdf_text
