// The Bash allow-rule check (bash_rule_allows) over 1,000 prefix rules, none of which
// matches, against a plain loop of string comparisons over the same list; aim at most 2x.

#include "agent/runtime/permissions/allow_rules.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace kavra::bench::bash_rules {

std::vector<std::string> prefix_rules()
{
    std::vector<std::string> rules;
    for (int i = 0; i < 1000; ++i)
        rules.push_back("Bash(tool" + std::to_string(i) + " run:*)");
    return rules;
}

const std::string command = "cargo build --release --target x86_64-unknown-linux-gnu";

void BashRuleAllows(benchmark::State& state)
{
    const auto rules = prefix_rules();
    const kavra::Json input{{"command", command}};
    for (auto _ : state)
        benchmark::DoNotOptimize(kavra::agent::bash_rule_allows(rules, input));
}

// The peer: for each rule, the same prefix comparison written out by hand.
void PlainComparisons(benchmark::State& state)
{
    const auto rules = prefix_rules();
    for (auto _ : state) {
        bool found = false;
        for (const std::string& rule : rules) {
            std::string_view prefix(rule);
            prefix = prefix.substr(5, prefix.size() - 8);
            if (command == prefix || (command.starts_with(prefix) && command[prefix.size()] == ' ')) {
                found = true;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("BashRuleAllows", BashRuleAllows);
    benchmark::RegisterBenchmark("PlainComparisons", PlainComparisons);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::bash_rules
