// The kernel tree the search benchmarks walk: the folder that bench/kernel_tree.sh unpacked.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench_support.hpp"

namespace kavra::bench {

// A few C sources in nested folders, made once in a scratch folder and removed at exit: what a
// smoke run searches in place of the kernel tree.
inline std::filesystem::path stand_in_tree()
{
    struct Tree {
        Tree()
        {
            for (int i = 0; i < 12; ++i) {
                const auto folder = root / ("drivers" + std::to_string(i % 3)) / ("part" + std::to_string(i % 4));
                std::filesystem::create_directories(folder);
                std::ofstream(folder / ("unit" + std::to_string(i) + (i % 4 == 0 ? ".h" : ".c")))
                    << "#include <linux/module.h>\nstatic void f(void) { spin_lock_irqsave(&l, flags); }\n"
                    << (i % 2 == 0 ? "MODULE_AUTHOR(\"Anna\");\n" : "");
            }
        }
        ~Tree() { std::filesystem::remove_all(root); }
        std::filesystem::path root = scratch_folder("kavra-bench-tree");
    };
    static const Tree tree;
    return tree.root;
}

// KAVRA_BENCH_KERNEL when set, else the script's cache folder; none (with a note on how to get
// it) when the tree is not there. A smoke run searches the stand-in tree instead.
inline std::optional<std::filesystem::path> kernel_tree()
{
    if (smoke_run())
        return stand_in_tree();
    std::filesystem::path tree;
    if (const char* named = std::getenv("KAVRA_BENCH_KERNEL"); named && *named) {
        tree = named;
    } else {
        std::filesystem::path cache;
        if (const char* own = std::getenv("KAVRA_BENCH_CACHE"); own && *own)
            cache = own;
        else if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
            cache = std::filesystem::path(xdg) / "kavra-bench";
        else if (const char* home = std::getenv("HOME"); home && *home)
            cache = std::filesystem::path(home) / ".cache" / "kavra-bench";
        tree = cache / "linux-source-6.1";
    }
    if (!std::filesystem::exists(tree / ".unpacked")) {
        std::printf("\nno kernel tree at %s: run bench/kernel_tree.sh first (it installs linux-source-6.1 and "
                    "fd-find)\n",
                    tree.c_str());
        return std::nullopt;
    }
    return tree;
}

// The standard output of a shell command.
inline std::string command_output(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        std::abort();
    char buffer[65536];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

inline std::size_t line_count(const std::string& text)
{
    std::size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

inline std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace kavra::bench
