// skills_list plus agents_list over 500 skills and 500 sub-agents spread over plugin, user and
// project folders, against `find {folders} -name '*.md' -exec cat {} + > /dev/null` over the
// same folders, from one run (the ratio is reported).
// A smoke run lists 8 of each.

#include "ext/defs/definitions.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kavra::bench::defs {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void Definitions(benchmark::State& state)
{
    for (auto _ : state) {
        const fs::path root = fs::temp_directory_path() / "kavra-bench-defs";
        fs::remove_all(root);
        const fs::path home = root / "home";
        const fs::path project = root / "project";
        const fs::path folders[] = {home / "plugins/p", home, project / ".claude", project / ".kavra"};
        for (int i = 0; i < full_or_smoke(500, 8); ++i) {
            const fs::path& base = folders[i % 4];
            const std::string name = "d" + std::to_string(i);
            write(base / "skills" / name / "SKILL.md",
                  "---\nname: " + name + "\ndescription: Навык номер " + name + "\n---\n\n# " + name + "\n\nШаги.\n");
            write(base / "agents" / (name + ".md"),
                  "---\nname: " + name + "\ndescription: Агент\ntools: Read, Grep\n---\n\nТы — " + name + ".\n");
        }
        const std::string peer = "find '" + (home / "plugins/p").string() + "' '" + (home / "skills").string() + "' '"
                                  + (home / "agents").string() + "' '" + project.string()
                                  + "' -name '*.md' -exec cat {} + > /dev/null";
        (void)std::system(peer.c_str());  // warm the page cache
        const auto peer_start = Clock::now();
        (void)std::system(peer.c_str());
        const double theirs = std::chrono::duration<double>(Clock::now() - peer_start).count();

        const auto start = Clock::now();
        const auto skills = kavra::ext::list_skills(home, project);
        const auto agents = kavra::ext::list_subagents(home, project);
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("\n%zu skills + %zu sub-agents: find + cat %.1f ms; list_skills + list_subagents %.1f ms (%.2fx)\n",
                    skills.size(), agents.size(), theirs * 1e3, ours * 1e3, ours / theirs);
        fs::remove_all(root);
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("Definitions", Definitions)->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::defs
