#pragma once

#include <mutex>

namespace kavra::agent {

// The agent runtime's registry of runs by chat (one live run per chat), empty at start.
class Agent {
public:
    Agent() = default;

private:
    std::mutex mutex_;
};

}  // namespace kavra::agent
