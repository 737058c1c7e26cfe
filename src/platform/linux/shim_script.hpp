#pragma once

#include <string>

namespace kavra::platform::linux_shell {

// The page script that installs `window.__KAVRA__` at document start in the top frame of
// app-origin pages. `label_literal` and `home_literal` are JavaScript string literals.
std::string shim_script(const std::string& label_literal, const std::string& home_literal);

}  // namespace kavra::platform::linux_shell
