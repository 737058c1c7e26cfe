// Speed of our URL parser on the test corpus against Node's `new URL()` on the same corpus,
// timed by a small node script (bench/url_parse.js) started in the same run. Prints ns per URL
// for both and the ratio; the aim is at most 2x Node. A smoke run parses the corpus once on
// each side.

#include "core/json.hpp"
#include "core/url.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef KAVRA_SOURCE_DIR
#define KAVRA_SOURCE_DIR "."
#endif

namespace kavra::bench::url_parse {


const std::string kCorpusPath = std::string(KAVRA_SOURCE_DIR) + "/tests/core/fixtures/url_corpus.json";
const std::string kScriptPath = std::string(KAVRA_SOURCE_DIR) + "/bench/url_parse.js";

struct Entry {
    std::string input;
    std::optional<std::string> base;
};

const std::vector<Entry>& corpus()
{
    static const std::vector<Entry> entries = [] {
        std::ifstream in(kCorpusPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
        std::vector<Entry> out;
        if (!parsed.is_array())
            return out;
        for (const auto& row : parsed) {
            Entry e;
            e.input = row.value("input", "");
            if (row.contains("base") && row["base"].is_string())
                e.base = row["base"].get<std::string>();
            out.push_back(std::move(e));
        }
        return out;
    }();
    return entries;
}

// Parses every entry once; a relative entry is parsed against its base, as `new URL(i, b)` does.
std::size_t parse_all(const std::vector<Entry>& entries)
{
    std::size_t ok = 0;
    for (const auto& e : entries) {
        if (e.base) {
            auto base = kavra::Url::parse(*e.base);
            if (!base)
                continue;
            auto url = kavra::Url::parse(e.input, *base);
            ok += url ? 1 : 0;
            benchmark::DoNotOptimize(url);
        } else {
            auto url = kavra::Url::parse(e.input);
            ok += url ? 1 : 0;
            benchmark::DoNotOptimize(url);
        }
    }
    return ok;
}

void UrlParseCorpus(benchmark::State& state)
{
    const auto& entries = corpus();
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_all(entries));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries.size()));
}

double our_ns_per_url()
{
    const auto& entries = corpus();
    const int rounds = full_or_smoke(2000, 1);
    for (int i = 0; i < full_or_smoke(50, 1); ++i)
        parse_all(entries);
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        benchmark::DoNotOptimize(parse_all(entries));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return seconds * 1e9 / (static_cast<double>(rounds) * static_cast<double>(entries.size()));
}

// The node script prints one number: ns per URL.
double node_ns_per_url()
{
    const std::string command =
        "node " + kScriptPath + " " + kCorpusPath + " " + std::to_string(full_or_smoke(2000, 1));
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    double ns = -1;
    if (std::fscanf(pipe, "%lf", &ns) != 1)
        ns = -1;
    ::pclose(pipe);
    return ns;
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("UrlParseCorpus", UrlParseCorpus);
    if (const int status = run_benchmarks(argc, argv))
        return status;
    if (corpus().empty()) {
        std::printf("corpus not found at %s\n", kCorpusPath.c_str());
        return 1;
    }
    const double ours = our_ns_per_url();
    const double node = node_ns_per_url();
    std::printf("\n%zu URLs; ours: %.1f ns per URL\n", corpus().size(), ours);
    if (node > 0)
        std::printf("node new URL(): %.1f ns per URL; ours / node = %.2f (aim: at most 2)\n", node, ours / node);
    else
        std::printf("node run failed: no figure for new URL()\n");
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::url_parse
