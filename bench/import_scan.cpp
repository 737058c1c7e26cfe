// scan_imports over a fake profile folder with 500 skills, 300 commands and 200 sub-agents
// spread over the six sources, against `find $HOME -name '*.md' -size -2M -exec cat {} + >
// /dev/null` over the same folder, in the same run. Aim: at most 2x.

#include "ext/import/import_scan.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void ImportScan(benchmark::State& state)
{
    for (auto _ : state) {
        const fs::path root = fs::temp_directory_path() / "kavra-bench-import";
        fs::remove_all(root);
        const fs::path profile = root / "profile";
        const char* skill_dirs[] = {".claude/skills", ".codex/skills", ".zcode/skills", ".kimi/skills", ".agents/skills"};
        const char* command_dirs[] = {".claude/commands", ".codex/prompts", ".zcode/commands"};
        const char* agent_dirs[] = {".claude/agents", ".zcode/agents", ".kimi/agents"};
        for (int i = 0; i < 500; ++i) {
            const std::string name = "s" + std::to_string(i);
            write(profile / skill_dirs[i % 5] / name / "SKILL.md",
                  "---\nname: " + name + "\ndescription: Навык " + name + "\n---\n\n# " + name + "\n\nШаги.\n");
        }
        for (int i = 0; i < 300; ++i)
            write(profile / command_dirs[i % 3] / ("c" + std::to_string(i) + ".md"),
                  "---\ndescription: Команда\n---\n\nСделай $ARGUMENTS.\n");
        for (int i = 0; i < 200; ++i)
            write(profile / agent_dirs[i % 3] / ("a" + std::to_string(i) + ".md"),
                  "---\nname: a" + std::to_string(i) + "\ndescription: Агент\n---\n\nТы — агент.\n");
        const std::string peer = "find '" + profile.string() + "' -name '*.md' -size -2M -exec cat {} + > /dev/null";
        (void)std::system(peer.c_str());  // warm the page cache
        const auto peer_start = Clock::now();
        (void)std::system(peer.c_str());
        const double theirs = std::chrono::duration<double>(Clock::now() - peer_start).count();

        kavra::ext::ImportEnv env;
        env.profile = profile;
        env.home = root / "home";
        env.site_host = "kavra.app";
        const auto start = Clock::now();
        const auto items = kavra::ext::scan_imports(env);
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        if (items.size() != 1000) {
            std::fprintf(stderr, "the scan found %zu items, not 1000\n", items.size());
            std::exit(1);
        }
        state.counters["ratio_vs_find_cat"] = ours / theirs;
        state.counters["ms_ours"] = ours * 1e3;
        state.counters["ms_find_cat"] = theirs * 1e3;
        fs::remove_all(root);
    }
}

}  // namespace

BENCHMARK(ImportScan)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
