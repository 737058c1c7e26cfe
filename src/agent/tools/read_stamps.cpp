/*
 * Guards one path-to-stamp map with a mutex. A path recorded without a stamp stays distinct from
 * one that was never recorded, and paths are looked up as given, with no normalising here.
 */
#include "agent/tools/read_stamps.hpp"

namespace kavra::agent {

void ReadStamps::record(const std::filesystem::path& path, std::optional<FileStamp> stamp)
{
    std::lock_guard held(mutex_);
    stamps_.insert_or_assign(path, stamp);
}

std::optional<std::optional<FileStamp>> ReadStamps::find(const std::filesystem::path& path) const
{
    std::lock_guard held(mutex_);
    auto it = stamps_.find(path);
    if (it == stamps_.end())
        return std::nullopt;
    return it->second;
}

bool ReadStamps::contains(const std::filesystem::path& path) const
{
    std::lock_guard held(mutex_);
    return stamps_.count(path) != 0;
}

}  // namespace kavra::agent
