#pragma once

#include <mutex>

namespace kavra::workspace {

// The table of open terminals, empty at start.
class Terminals {
public:
    Terminals() = default;

private:
    std::mutex mutex_;
};

}  // namespace kavra::workspace
