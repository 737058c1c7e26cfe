// Telegram message formatting: `split_message` and `markdown_to_telegram_html` over a 1 MB agent
// answer with code fences (every part converted, as sending does), against `sed` escaping the
// same text in the same run (its process start included, as the peer's whole cost). Aim: at most
// 1x. KAVRA_BENCH_ROUNDS sets the rounds (5); each side counts its best round. A smoke run
// formats 16 KB, once.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "background/telegram_format.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/temp_dir.hpp"

namespace kavra::bench::tg_format {

const std::size_t answer_bytes = full_or_smoke<std::size_t>(1024 * 1024, 16 * 1024);

// Prose with inline code and bold, lists and fenced blocks of C++ and shell, as agents write.
std::string agent_answer()
{
    const std::string prose = "Я поправил **обработку ошибок** в `parse_config` и проверил, что a < b && c > d.\n"
                              "- пункт списка с `кодом` и ссылкой [док](https://example.org)\n"
                              "Обычная строка текста ответа, довольно длинная, чтобы походить на настоящую.\n\n";
    const std::string block = "```cpp\n"
                              "for (int i = 0; i < n; ++i) {\n"
                              "    if (a[i] > b && **ptr) total += a[i] << 1;\n"
                              "}\n"
                              "```\n"
                              "```bash\nls -la | grep \"x\" > out.txt && echo `date`\n```\n";
    std::string text;
    while (text.size() < answer_bytes) {
        for (int i = 0; i < 6; ++i)
            text += prose;
        text += block;
    }
    text.resize(answer_bytes);
    return text;
}

std::size_t format_all(const std::string& text)
{
    std::size_t total = 0;
    for (const auto& part : background::split_message(text))
        total += background::markdown_to_telegram_html(part).size();
    return total;
}

void TelegramFormat(benchmark::State& state)
{
    const std::string text = agent_answer();
    const auto folder = bench::scratch_folder("tg-format");
    const auto file = folder / "answer.md";
    test::write_file(file, text);
    const std::string sed = "sed 's/&/\\&amp;/g; s/</\\&lt;/g; s/>/\\&gt;/g' '" + file.string() + "' > /dev/null";

    std::size_t produced = 0;
    double ours = 1e9;
    double theirs = 1e9;
    for (auto _ : state) {
        ours = std::min(ours, bench::seconds_of([&] { produced = format_all(text); }, 1));
        theirs = std::min(theirs, bench::seconds_of([&] { bench::run_shell(sed); }, 1));
    }
    if (produced == 0) {
        std::fputs("nothing was formatted\n", stderr);
        std::exit(1);
    }
    state.counters["ratio_vs_sed"] = ours / theirs;
    state.counters["ms_ours"] = ours * 1e3;
    state.counters["ms_sed"] = theirs * 1e3;
    std::filesystem::remove_all(folder);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("TelegramFormat", TelegramFormat)
        ->Iterations(rounds_from_env(5))->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::tg_format
