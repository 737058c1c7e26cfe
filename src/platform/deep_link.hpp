#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kavra::platform {

// Links of the program's own URL scheme: the ones it was started with, and those that a
// second start hands over. Main thread only.
class DeepLinks {
public:
    virtual ~DeepLinks() = default;
    virtual void subscribe(std::function<void(const std::vector<std::string>& urls)> on_urls) = 0;
    // Makes the system send links of `scheme` to this program.
    virtual Result<void> register_scheme(const std::string& scheme) = 0;
    // The links the program was started with.
    virtual std::vector<std::string> current() const = 0;
};

std::unique_ptr<DeepLinks> make_deep_links(std::vector<std::string> args);  // linux/placeholders.cpp

}  // namespace kavra::platform
