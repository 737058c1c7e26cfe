#pragma once

#include <mutex>

namespace kavra::llm {

// The registry of running plain model requests (`llm_chat`), empty at start.
class LlmRuns {
public:
    LlmRuns() = default;

private:
    std::mutex mutex_;
};

}  // namespace kavra::llm
