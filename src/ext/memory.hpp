#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

namespace kavra::ext {

// The agent's memory on the home folder: the about text (CLAUDE.md) and the notes folder
// (memory/). Keeps no file content: every operation reads the files afresh, so hand edits show
// at the next read. Creating it touches no file.
class Memory {
public:
    using Clock = std::function<std::int64_t()>;  // Unix seconds

    explicit Memory(std::filesystem::path home);

    const std::filesystem::path& home() const { return home_; }

    // Serialises listing, saving and deleting notes and writing the about text. Guards no data
    // of its own; held only on the blocking pool, never across a suspension.
    std::unique_lock<std::mutex> hold() const { return std::unique_lock(lock_); }

    // The current time in Unix seconds, from the system clock unless a test set another.
    std::int64_t now() const;
    void set_clock(Clock clock);

private:
    std::filesystem::path home_;
    mutable std::mutex lock_;
    mutable std::mutex clock_lock_;
    Clock clock_;
};

}  // namespace kavra::ext
