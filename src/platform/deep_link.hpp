#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kavra::platform {

// Links of the program's own URL scheme: the ones it was started with, and those that a
// second start hands over. Main thread only, but for `register_scheme`, which runs a program
// and so may run on a worker thread, one call at a time.
class DeepLinks {
public:
    virtual ~DeepLinks() = default;
    virtual void subscribe(std::function<void(const std::vector<std::string>& urls)> on_urls) = 0;
    // Makes the system send links of `scheme` to this program.
    virtual Result<void> register_scheme(const std::string& scheme) = 0;
    // The links last accepted: those the program was started with, until a second start
    // hands over another.
    virtual std::vector<std::string> current() const = 0;
    // A second start's arguments, the program's path first. Exactly one argument after it
    // that is a link of one of the schemes becomes the current link and goes to every
    // subscriber; anything else is ignored.
    virtual void second_start(const std::vector<std::string>& args) = 0;
};

// `args`: the process's own arguments, read by the same rule as a second start's; `schemes`:
// the schemes whose links are accepted; `app_id` names the desktop entry that receives them.
std::unique_ptr<DeepLinks> make_deep_links(std::vector<std::string> args, std::vector<std::string> schemes,
                                           std::string_view app_id);  // linux/xdg_deep_links.cpp

}  // namespace kavra::platform
