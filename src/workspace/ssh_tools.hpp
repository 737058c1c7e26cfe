#pragma once

#include <filesystem>
#include <optional>

namespace kavra::workspace {

// The remote tools (ssh, scp) as located at start; none found until the workspace's remote
// work is built.
class Ssh {
public:
    Ssh() = default;
    const std::optional<std::filesystem::path>& ssh_program() const { return ssh_; }

private:
    std::optional<std::filesystem::path> ssh_;
};

}  // namespace kavra::workspace
