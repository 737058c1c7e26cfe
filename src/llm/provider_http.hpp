#pragma once

#include <string>

namespace kavra::llm {

// The HTTP clients of the model calls (the standard one and the direct one without the
// system proxy). Built at start-up; the clients themselves arrive with the model-call work.
class ProviderHttp {
public:
    explicit ProviderHttp(std::string user_agent)
        : user_agent_(std::move(user_agent))
    {
    }
    const std::string& user_agent() const { return user_agent_; }

private:
    std::string user_agent_;
};

}  // namespace kavra::llm
