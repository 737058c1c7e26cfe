#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "workspace/remote/remote_runner.hpp"

namespace kavra::test {

// A "remote" target that is a folder on this machine: every command text runs with
// `setsid --wait /bin/sh -c` in `folder` (its own session, so the remote process group is not the
// local child's). The probe reports `folder` with `home` as the remote home. Records every
// command text it ran.
class LocalShRunner final : public workspace::RemoteRunner {
public:
    LocalShRunner(std::filesystem::path folder, std::string home);

    boost::asio::awaitable<Result<workspace::RemoteOutput>> run_remote(
        const workspace::RemoteTarget& target, std::string command, std::optional<std::string> input,
        std::optional<std::chrono::milliseconds> limit, std::optional<std::size_t> output_cap_bytes) override;
    boost::asio::awaitable<Result<workspace::RemoteFolderFacts>> probe_remote_folder(
        const workspace::RemotePath& path) override;
    workspace::CommandLine remote_std_command(const workspace::RemoteTarget& target, std::string_view command) override;

    std::vector<std::string> commands() const;
    // Makes the probe fail with this text.
    void fail_probe(std::string text);

private:
    std::filesystem::path folder_;
    std::string home_;
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::optional<std::string> probe_failure_;
};

}  // namespace kavra::test
