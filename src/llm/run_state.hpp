#pragma once

#include <cstdint>

namespace kavra::llm {

// What the compaction sink needs of an agent run's live state. The agent runtime implements
// it over the state it keeps under the run's lock.
class RunState {
public:
    virtual ~RunState() = default;
    // Adds to the run's token counts while holding the run's lock.
    virtual void add_tokens(std::uint64_t input, std::uint64_t output) = 0;
    // True when the run's model calls go to the service account (provider id "kavra").
    virtual bool uses_service_account() const = 0;
};

}  // namespace kavra::llm
