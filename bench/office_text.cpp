// Word text through the document reader against `unzip -p file.docx word/document.xml`, the floor
// of inflating the same part, on a docx whose document.xml is 30 MB, in the same run; aim at
// most 2x.
// A smoke run reads a document.xml of 20 KB.

#include "core/store.hpp"
#include "docs/extract_document_text.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kavra::bench::office_text {

// Builds a docx around one generated document.xml, then times text extraction from its bytes held
// in memory and `unzip -p` on the same file on disk, and prints both times and their ratio. The
// building, zipping and reading happen inside the benchmark loop but outside both `seconds_of`
// calls, so the printed line is the comparison, while the benchmark's own time covers the setup
// too. A failed write, read or extraction aborts the program.
void OfficeTextFigures(benchmark::State& state)
{
    for (auto _ : state) {
        const auto dir = kavra::bench::scratch_folder("kavra-bench-docx");
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
                          "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
        // The size is tested before each append, so the XML passes the target by less than one
        // paragraph plus the closing tags.
        for (int i = 0; xml.size() < full_or_smoke<std::size_t>(30'000'000, 20'000); ++i)
            xml += "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>Paragraph "
                   + std::to_string(i) + " of the long report, with a few words &amp; a reference</w:t></w:r></w:p>";
        xml += "</w:body></w:document>";
        std::filesystem::create_directories(dir / "src" / "word");
        if (!kavra::write_atomic(dir / "src" / "word" / "document.xml", xml))
            std::abort();
        // Zipping from inside `src` stores the part as `word/document.xml`, the name the unzip
        // command asks for.
        run_shell("cd " + (dir / "src").string() + " && zip -q -r ../file.docx word");
        auto read = kavra::read_text_file(dir / "file.docx");
        if (!read)
            std::abort();
        const std::string bytes = std::move(*read);

        std::size_t chars = 0;
        const double ours = seconds_of(
            [&] {
                auto text = kavra::docs::extract_document_text(dir / "file.docx", bytes, {});
                // An error and a result holding no text both abort, so the size below is read only
                // from real text.
                if (!text || !*text)
                    std::abort();
                chars = (*text)->size();
            },
            5);
        const std::string peer = "unzip -p " + (dir / "file.docx").string() + " word/document.xml > /dev/null";
        const double theirs = seconds_of([&] { run_shell(peer); }, 5);
        std::printf("\n30 MB document.xml: extract_document_text %.1f ms (%zu bytes of text), unzip -p %.1f ms: "
                    "%.2fx (aim at most 2x)\n",
                    ours * 1e3, chars, theirs * 1e3, ours / theirs);
        std::filesystem::remove_all(dir);
    }
}

int run(int argc, char** argv)
{
    // One iteration is enough because `seconds_of` does the repeating; more would rebuild the docx
    // each time.
    benchmark::RegisterBenchmark("OfficeTextFigures", OfficeTextFigures)->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::office_text
