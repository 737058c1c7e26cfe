#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace kavra::mcp {

// The MCP servers' manager on the home folder. No server runs until the MCP client is
// built, so stopping them all has nothing to do.
class McpManager {
public:
    McpManager(std::filesystem::path home, std::string version) : home_(std::move(home)), version_(std::move(version))
    {
    }
    const std::filesystem::path& home() const { return home_; }
    const std::string& version() const { return version_; }

    // Ends every server's child process; failures are ignored.
    void stop_all() {}

private:
    std::filesystem::path home_;
    std::string version_;
};

}  // namespace kavra::mcp
