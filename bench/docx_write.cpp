// The Word writer (markdown_to_docx: Markdown to WordprocessingML, then a Deflate level 6 package
// through libzip) on 2 MB of Markdown, against Info-ZIP `zip -q -6` packing the same five parts,
// already generated and written to disk, in the same run. Aim at most 1.5x. zip runs as a child
// process, so its figure includes starting it; ours includes building the parts.
// A smoke run writes 10 KB of Markdown.

#include "docs/docx_writer.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kavra::bench::docx_write {

namespace fs = std::filesystem;

// A report of headings, paragraphs with spans, items, quotes, code and tables, about `bytes` long.
std::string report_markdown(std::size_t bytes)
{
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        out += "## Раздел " + n + "\n";
        out += "Текст раздела " + n + " с **важным** словом, _курсивом_ и `кодом` — обычная строка отчёта.\n";
        out += "- пункт первый " + n + "\n  - вложенный пункт\n1. шаг один\n2. шаг два\n";
        out += "> цитата к разделу " + n + "\n";
        out += "```\nlet x = " + n + "; // **как есть**\n```\n";
        out += "| Регион | Сумма | Доля |\n|:--|--:|--:|\n| Север | " + n + " | 12% |\n| Юг | 42 | 88% |\n\n";
    }
    return out;
}

void DocxWriteFigures(benchmark::State& state)
{
    for (auto _ : state) {
        const fs::path dir = kavra::bench::scratch_folder("kavra-bench-docx");
        const std::string markdown = report_markdown(full_or_smoke<std::size_t>(2'000'000, 10'000));
        for (const kavra::docs::ZipPart& part : kavra::docs::docx_parts(markdown)) {
            fs::create_directories((dir / "parts" / part.name).parent_path());
            std::ofstream(dir / "parts" / part.name, std::ios::binary) << part.data;
        }
        const std::string zip_cmd = "cd '" + (dir / "parts").string() + "' && rm -f ../peer.docx && zip -q -6 -X ../peer.docx "
                                    "'[Content_Types].xml' _rels/.rels word/_rels/document.xml.rels word/document.xml "
                                    "word/styles.xml";
        run_shell(zip_cmd);  // warm the page cache

        std::size_t ours_bytes = 0;
        const double ours = seconds_of(
            [&] {
                auto bytes = kavra::docs::markdown_to_docx(markdown);
                if (!bytes)
                    std::abort();
                ours_bytes = bytes->size();
            },
            5);
        const double theirs = seconds_of([&] { run_shell(zip_cmd); }, 5);
        std::printf("\n2 MB Markdown: zip -q -6 %.1f ms (%llu bytes); markdown_to_docx %.1f ms (%llu bytes) (%.2fx, aim at "
                    "most 1.5x)\n",
                    theirs * 1e3, static_cast<unsigned long long>(fs::file_size(dir / "peer.docx")), ours * 1e3,
                    static_cast<unsigned long long>(ours_bytes), ours / theirs);
        fs::remove_all(dir);
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("DocxWriteFigures", DocxWriteFigures)->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::docx_write
