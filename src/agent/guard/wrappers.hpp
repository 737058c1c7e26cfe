#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guard/shell_scan.hpp"

namespace kavra::guard {

// What check_wrappers found for one command.
struct WrapperCheck {
    std::vector<std::string> reasons;
    // True when the command only carries another script or command (a shell with -c, eval,
    // xargs, a runner such as setsid): its arguments are not looked at for secrets files.
    bool carrier = false;
};

// Commands that carry another command or script are analysed through what they carry, one
// nesting level deeper; every other command goes to the classifier. `name` is the command
// name (last path component, lower-cased, without ".exe").
WrapperCheck check_wrappers(std::string_view name, std::span<const std::string> arguments, const StdinFeed& feed,
                            ShellScan& scan);

// scan_script of the arguments after `position`, joined with single blanks, one level deeper.
std::vector<std::string> scan_inner_script(std::span<const std::string> arguments, std::size_t position,
                                           ShellScan& scan);

}  // namespace kavra::guard
