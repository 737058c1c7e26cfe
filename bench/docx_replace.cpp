// One replacement in a Word document whose document.xml is 10 MB (read the part, find the
// paragraph, check the edited part, write the package again around it) against
// `unzip -p doc.docx word/document.xml | gzip -6 > /dev/null`, the floor of reading and
// compressing that one part again, in the same run; aim at most 2x.
// A smoke run edits a document.xml of 20 KB.

#include "core/store.hpp"
#include "docs/edit/word_replace.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kavra::bench::docx_replace {

void DocxReplaceFigures(benchmark::State& state)
{
    for (auto _ : state) {
        const auto dir = kavra::bench::scratch_folder("kavra-bench-docx-replace");
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
                          "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
        int paragraphs = 0;
        for (; xml.size() < full_or_smoke<std::size_t>(10'000'000, 20'000); ++paragraphs)
            xml += "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>Paragraph "
                   + std::to_string(paragraphs) + " of the long report, with a few words &amp; a reference</w:t></w:r></w:p>";
        xml += "</w:body></w:document>";
        std::filesystem::create_directories(dir / "src" / "word");
        if (!kavra::write_atomic(dir / "src" / "word" / "document.xml", xml))
            std::abort();
        if (!kavra::write_atomic(dir / "src" / "[Content_Types].xml", "<Types/>"))
            std::abort();
        run_shell("cd " + (dir / "src").string() + " && zip -q -r ../doc.docx '[Content_Types].xml' word");
        auto read = kavra::read_text_file(dir / "doc.docx");
        if (!read)
            std::abort();
        const std::string bytes = std::move(*read);
        // A paragraph in the middle, found once.
        const std::string old_string = "Paragraph " + std::to_string(paragraphs / 2) + " of";

        std::size_t written = 0;
        const double ours = seconds_of(
            [&] {
                auto edited = kavra::docs::replace_docx_text(bytes, old_string, "Абзац изменён:", false);
                if (!edited)
                    std::abort();
                written = edited->size();
            },
            5);
        const std::string peer =
            "unzip -p " + (dir / "doc.docx").string() + " word/document.xml | gzip -6 > /dev/null";
        const double theirs = seconds_of([&] { run_shell(peer); }, 5);
        std::printf("\n10 MB document.xml, one replacement: replace_docx_text %.1f ms (%zu bytes written), "
                    "unzip -p | gzip -6 %.1f ms: %.2fx (aim at most 2x)\n",
                    ours * 1e3, written, theirs * 1e3, ours / theirs);
        std::filesystem::remove_all(dir);
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("DocxReplaceFigures", DocxReplaceFigures)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::docx_replace
