#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "agent/tools/file_ops.hpp"

namespace kavra::agent {

// The files the agent read or wrote in one chat, with the stamp each had then. One per
// chat, shared by the chat's successive runs. Keys compare as paths, component by
// component. The lock is held only for one look-up or insertion. Thread-safe.
class ReadStamps {
public:
    // Inserts or replaces the entry.
    void record(const std::filesystem::path& path, std::optional<FileStamp> stamp);
    // None when the path was never recorded; otherwise the recorded stamp (itself optional).
    std::optional<std::optional<FileStamp>> find(const std::filesystem::path& path) const;
    bool contains(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, std::optional<FileStamp>> stamps_;
};

}  // namespace kavra::agent
