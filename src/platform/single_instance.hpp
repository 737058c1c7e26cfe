#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavra::platform {

// One running program per user: a later start hands its arguments to the first one.
class SingleInstance {
public:
    virtual ~SingleInstance() = default;
    // True when this process is the first; otherwise the arguments went to the first
    // process and this one should end. `second_start` runs on the main thread.
    virtual bool acquire(const std::vector<std::string>& args,
                         std::function<void(const std::vector<std::string>& args)> second_start) = 0;
};

std::unique_ptr<SingleInstance> make_single_instance();  // linux/placeholders.cpp

}  // namespace kavra::platform
