// Small helpers the benchmarks share: the smoke run, a scratch folder, best-of timing and running a
// peer command.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include <stdlib.h>

namespace kavra::bench {

using Clock = std::chrono::steady_clock;

// Whether this is a smoke run (KAVRA_BENCH_SMOKE set, and not to "0"): every step of a benchmark
// then runs once, on small inputs, to show that the benchmark still starts and finishes. Its
// figures mean nothing. The test build runs every benchmark so.
inline bool smoke_run()
{
    static const bool smoke = [] {
        const char* text = std::getenv("KAVRA_BENCH_SMOKE");
        return text && *text && std::string_view(text) != "0";
    }();
    return smoke;
}

// A size or a count: `full` in a real run, `smoke` in a smoke run.
template<typename T>
T full_or_smoke(T full, std::type_identity_t<T> smoke)
{
    return smoke_run() ? smoke : full;
}

// A new empty folder under the system's temporary folder, named "<prefix>-XXXXXX"; aborts when
// none can be made, since no figure would mean anything then.
inline std::filesystem::path scratch_folder(const std::string& prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

// Removes a scratch folder that programs with windows used: WebKit's helper processes may still
// write their last files into it for a moment after the program they served has ended, so the
// removal is tried again until it succeeds (10 s at most; what is left then stays).
inline void remove_window_scratch(const std::filesystem::path& folder)
{
    const auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
        if (!error || Clock::now() >= until)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best wall time of `reps` runs of `fn` (one in a smoke run), in seconds.
inline double seconds_of(const std::function<void()>& fn, int reps)
{
    double best = 1e9;
    for (int i = 0; i < full_or_smoke(reps, 1); ++i) {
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

// The rounds a comparison runs: KAVRA_BENCH_ROUNDS, else `rounds`; one in a smoke run.
inline int rounds_from_env(int rounds = 3)
{
    if (smoke_run())
        return 1;
    const char* text = std::getenv("KAVRA_BENCH_ROUNDS");
    return text ? std::max(1, std::atoi(text)) : rounds;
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

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Fills `bytes` from `from` on with pseudo-random bytes, which no compression or hashing
// shortcut can make cheaper than real data.
inline void fill_noise(std::string& bytes, std::size_t from = 0)
{
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = from; i < bytes.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes[i] = static_cast<char>(x);
    }
}

}  // namespace kavra::bench
