#pragma once

#include <filesystem>
#include <utility>

namespace kavra::ext {

// The agent's memory on the home folder. Holds only its folder until the memory store is
// built; creating it touches no file.
class Memory {
public:
    explicit Memory(std::filesystem::path home) : home_(std::move(home)) {}
    const std::filesystem::path& home() const { return home_; }

private:
    std::filesystem::path home_;
};

}  // namespace kavra::ext
