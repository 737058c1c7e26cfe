// The kernel tree the search benchmarks walk: the folder that bench/kernel_tree.sh unpacked.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kavra::bench {

// KAVRA_BENCH_KERNEL when set, else the script's cache folder; none (with a note on how to get
// it) when the tree is not there.
inline std::optional<std::filesystem::path> kernel_tree()
{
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
inline std::string shell_output(const std::string& command)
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
