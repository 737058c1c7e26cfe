// scan_imports over a fake profile folder with 500 skills, 300 commands and 200 sub-agents
// spread over the six sources, against `find $HOME -name '*.md' -size -2M -exec cat {} + >
// /dev/null` over the same folder, in the same run. Aim: at most 2x.
// A smoke run scans 5 skills, 3 commands and 2 sub-agents.

#include "ext/import/import_scan.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kavra::bench::import_scan {

namespace fs = std::filesystem;

// The parent folders come first because ofstream creates only the file. The temporary stream
// closes at the end of its statement, so the text is written out before the caller goes on.
void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Builds the tree, times find and then the scan over the same files, checks the item count and
// removes the tree. Only the two spans between Clock::now() calls are measured, so setup and
// cleanup don't affect the ratio.
void ImportScan(benchmark::State& state)
{
    for (auto _ : state) {
        const fs::path root = fs::temp_directory_path() / "kavra-bench-import";
        // A tree left by a run that stopped early would add files and break the count check below.
        fs::remove_all(root);
        const fs::path profile = root / "profile";
        const char* skill_dirs[] = {".claude/skills", ".codex/skills", ".zcode/skills", ".kimi/skills", ".agents/skills"};
        const char* command_dirs[] = {".claude/commands", ".codex/prompts", ".zcode/commands"};
        const char* agent_dirs[] = {".claude/agents", ".zcode/agents", ".kimi/agents"};
        const int skills = full_or_smoke(500, 5);
        const int commands = full_or_smoke(300, 3);
        const int agents = full_or_smoke(200, 2);
        for (int i = 0; i < skills; ++i) {
            const std::string name = "s" + std::to_string(i);
            // The remainder deals the skills out in turn: s7 goes to .zcode/skills, and 500 skills
            // make 100 per folder.
            write(profile / skill_dirs[i % 5] / name / "SKILL.md",
                  "---\nname: " + name + "\ndescription: Навык " + name + "\n---\n\n# " + name + "\n\nШаги.\n");
        }
        for (int i = 0; i < commands; ++i)
            write(profile / command_dirs[i % 3] / ("c" + std::to_string(i) + ".md"),
                  "---\ndescription: Команда\n---\n\nСделай $ARGUMENTS.\n");
        // 200 agents split 67, 67 and 66; the two of a smoke run leave .kimi/agents without any.
        for (int i = 0; i < agents; ++i)
            write(profile / agent_dirs[i % 3] / ("a" + std::to_string(i) + ".md"),
                  "---\nname: a" + std::to_string(i) + "\ndescription: Агент\n---\n\nТы — агент.\n");
        // The + form passes many files to one cat, so the peer's time isn't mostly process starts.
        const std::string peer = "find '" + profile.string() + "' -name '*.md' -size -2M -exec cat {} + > /dev/null";
        (void)std::system(peer.c_str());  // warm the page cache
        const auto peer_start = Clock::now();
        (void)std::system(peer.c_str());
        const double theirs = std::chrono::duration<double>(Clock::now() - peer_start).count();

        kavra::ext::ImportEnv env;
        env.profile = profile;
        // This folder is never created here, so the files to find are all under the profile.
        env.home = root / "home";
        env.site_host = "kavra.app";
        const auto start = Clock::now();
        const auto items = kavra::ext::scan_imports(env);
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        // Each file written must give one item, 1000 in a full run and 10 in a smoke run.
        // Otherwise the two times would cover different work, so the program exits before setting
        // any counter.
        if (items.size() != static_cast<std::size_t>(skills + commands + agents)) {
            std::fprintf(stderr, "the scan found %zu items, not %d\n", items.size(), skills + commands + agents);
            std::exit(1);
        }
        state.counters["ratio_vs_find_cat"] = ours / theirs;
        state.counters["ms_ours"] = ours * 1e3;
        state.counters["ms_find_cat"] = theirs * 1e3;
        fs::remove_all(root);
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("ImportScan", ImportScan)->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::import_scan
