#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/timing.hpp"
#include "platform/single_instance.hpp"

namespace kavra::platform {

// One program per home folder through a user-private Unix socket. The folder (created 0700,
// and refused unless it is a real folder of ours with exactly that mode) holds `<name>.lock`,
// whose exclusive flock makes a process the first one, and `<name>.sock` (0600), on which
// the first one listens; the name is the home's (`instance_name`), so programs with other
// homes run side by side. A later start finds the lock taken, connects, sends
// `{"args":[…],"cwd":"…"}` as one line and waits for the line "ok". Both descriptors of the
// first one are close-on-exec, so a relaunch through exec gives them up; the kernel drops the
// lock of a process that dies, and the next start then takes the stale socket over.
class UnixSingleInstance final : public SingleInstance {
public:
    // `timing` bounds acquire (connect, answer); serve takes its own.
    UnixSingleInstance(std::filesystem::path folder, Timing timing, std::string_view name = "instance");
    ~UnixSingleInstance() override;
    UnixSingleInstance(const UnixSingleInstance&) = delete;
    UnixSingleInstance& operator=(const UnixSingleInstance&) = delete;

    Result<InstanceRole> acquire(const std::vector<std::string>& args, const std::string& cwd) override;
    void serve(Runtime& runtime, const Timing& timing, std::function<void(SecondStart)> second_start) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// `$XDG_RUNTIME_DIR/<app_id>` when the variable holds an absolute path, else
// `<temporary folder>/<app_id>-<uid>`.
std::filesystem::path instance_folder(std::string_view app_id);

// The name of the lock and socket of the program whose home folder is `home`:
// "instance-" and the start of a hash of the home's real path.
std::string instance_name(const std::filesystem::path& home);

// The longest line a second start may send; a longer one is dropped.
inline constexpr std::size_t instance_line_max_bytes = 64 * 1024;

}  // namespace kavra::platform
