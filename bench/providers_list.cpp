// Listing providers from a generated `providers.json` of 200 providers with 50 models each,
// against a bare nlohmann parse of the same file's bytes in the same run. Every list reads the
// file again on purpose, so the aim is at most 3x the bare parse (low milliseconds).
// A smoke run lists 5 providers of 5 models.

#include "core/credentials.hpp"
#include "llm/providers.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kavra::bench::providers_list {

namespace fs = std::filesystem;

// Saves a generated provider list once, then in each round times a full list() by the store and a
// parse of the same bytes already held in memory. The parse side does no file reading, so the
// ratio also carries the store's file access. The provider count drives both the generator and the
// check on each listed result, so the two can't drift apart.
const int provider_count = full_or_smoke(200, 5);

std::vector<kavra::llm::Provider> generated_providers()
{
    std::vector<kavra::llm::Provider> out;
    for (int p = 0; p < provider_count; ++p) {
        kavra::llm::Provider provider;
        provider.id = "provider-" + std::to_string(p);
        // The remainders mix the optional and boolean fields: provider 0 has a template, the
        // openai format and is disabled; provider 1 has no template, the anthropic format and is
        // enabled.
        provider.template_ = p % 3 == 0 ? std::optional<std::string>("openrouter") : std::nullopt;
        provider.name = "Провайдер " + std::to_string(p);
        provider.format = p % 2 == 0 ? "openai" : "anthropic";
        provider.base_url = "https://api" + std::to_string(p) + ".example.com/v1";
        provider.enabled = p % 5 != 0;
        provider.key_url = "https://example.com/keys/" + std::to_string(p);
        for (int m = 0; m < full_or_smoke(50, 5); ++m) {
            kavra::llm::ProviderModel model;
            model.id = "vendor/model-" + std::to_string(p) + "-" + std::to_string(m);
            // Models 0, 4, 8 and so on go without a name, so the file holds entries both with and
            // without one.
            model.name = m % 4 == 0 ? std::nullopt : std::optional<std::string>("Модель " + std::to_string(m));
            model.vision = m % 2 == 0;
            model.reasoning = m % 3 == 0;
            provider.models.push_back(std::move(model));
        }
        out.push_back(std::move(provider));
    }
    return out;
}

void ProvidersList(benchmark::State& state)
{
    const fs::path dir = kavra::bench::scratch_folder("kavra-bench-providers");
    if (!kavra::llm::save_providers(dir / "providers.json", generated_providers()))
        std::abort();
    auto credentials = std::make_shared<kavra::Credentials>(dir / ".credentials.json");
    kavra::llm::Providers providers(dir / "providers.json", credentials);
    // The bytes are read once, after the save and before the loop, which keeps disk access out of
    // the parse figure.
    std::ifstream in(dir / "providers.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();

    double store_seconds = 0;
    double parse_seconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto list = providers.list();
        store_seconds += kavra::bench::seconds_since(start);
        // Checked after the clock has been read. Disabled providers count too, so a list that
        // dropped them would abort the run.
        if (!list || list->size() != static_cast<std::size_t>(provider_count))
            std::abort();
        benchmark::DoNotOptimize(list);

        start = Clock::now();
        // With exceptions turned off, bad input would give a discarded value instead of a throw.
        auto parsed = nlohmann::json::parse(bytes, nullptr, false);
        parse_seconds += kavra::bench::seconds_since(start);
        benchmark::DoNotOptimize(parsed);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["file_kib"] = static_cast<double>(bytes.size()) / 1024.0;
    state.counters["list_ms"] = store_seconds * 1e3 / n;
    state.counters["parse_ms"] = parse_seconds * 1e3 / n;
    // Both sums cover the same rounds, so the ratio needs no division by n.
    state.counters["ratio_vs_nlohmann_parse"] = store_seconds / parse_seconds;
    fs::remove_all(dir);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("ProvidersList", ProvidersList)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::providers_list
