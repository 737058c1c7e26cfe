// Small helpers the benchmarks share: a scratch folder, best-of timing and running a peer command.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <stdlib.h>

namespace kavra::bench {

using Clock = std::chrono::steady_clock;

// A new empty folder under the system's temporary folder, named "<prefix>-XXXXXX"; aborts when
// none can be made, since no figure would mean anything then.
inline std::filesystem::path scratch_folder(const std::string& prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best wall time of `reps` runs of `fn`, in seconds.
inline double seconds_of(const std::function<void()>& fn, int reps)
{
    double best = 1e9;
    for (int i = 0; i < reps; ++i) {
        const auto start = Clock::now();
        fn();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

// Runs a peer through the shell; only a failure to start at all aborts (the peer's own status
// is the benchmark's business).
inline void run_shell(const std::string& command)
{
    if (std::system(command.c_str()) == -1)
        std::abort();
}

// The rounds a comparison runs: KAVRA_BENCH_ROUNDS, or 3.
inline int rounds_from_env()
{
    const char* text = std::getenv("KAVRA_BENCH_ROUNDS");
    return text ? std::max(1, std::atoi(text)) : 3;
}

// One round of a comparison; the rounds alternate which side goes first.
inline void alternate(int& round, const std::function<void()>& ours, const std::function<void()>& theirs)
{
    if (round++ % 2 == 0) {
        ours();
        theirs();
    } else {
        theirs();
        ours();
    }
}

}  // namespace kavra::bench
