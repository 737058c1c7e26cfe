#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/shell_quote.hpp"

// Quoting of values spliced into a command for a POSIX shell on a remote target. Every
// value that goes into a remote command passes sh_quote or one of these.
namespace kavra::workspace {

// A remote folder that may begin with "~": trimmed; "" or "~" gives "$HOME" (with its double
// quotes); "~/rest" gives "$HOME"/ followed by sh_quote(rest); anything else sh_quote.
std::string sh_path(std::string_view text);

// The trimmed text, cut to its first `n` characters with "…" appended when it was longer.
std::string shorten_text(std::string_view text, std::size_t n);

}  // namespace kavra::workspace
