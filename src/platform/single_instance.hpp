#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kavra {
class Runtime;
struct Timing;
}  // namespace kavra

namespace kavra::platform {

// What a later start of the program handed to the first one.
struct SecondStart {
    std::vector<std::string> args;  // the program's path first
    std::string cwd;
};

enum class InstanceRole {
    first,      // this process is the program; second starts wait until `serve`
    forwarded,  // the arguments went to the running program; this process should end with 0
};

// One running program per user: a later start hands its arguments to the first one.
class SingleInstance {
public:
    virtual ~SingleInstance() = default;
    // Called once, before the application exists. Fails with "«Кавра» уже запущена, но не
    // отвечает" when a running program did not take the arguments within its bound, or with
    // the system's reason when the instance cannot be told at all.
    virtual Result<InstanceRole> acquire(const std::vector<std::string>& args, const std::string& cwd) = 0;
    // The first instance only: from now on each second start (those that came earlier
    // included) reaches `second_start` on a thread of `runtime`; malformed ones are dropped.
    virtual void serve(Runtime& runtime, const Timing& timing, std::function<void(SecondStart)> second_start) = 0;
};

// One instance per home folder: `app_id` names the folder of the instance's lock and socket,
// and `home` (its real path) their names, so a program with another home starts on its own.
std::unique_ptr<SingleInstance> make_single_instance(std::string_view app_id,
                                                     const std::filesystem::path& home);  // linux/unix_single_instance.cpp

}  // namespace kavra::platform
