#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guard/guard_context.hpp"
#include "core/json.hpp"

namespace kavra::guard {

// Why one tool call needs the user's consent in guarded mode: Russian reasons in the order
// produced, after removing those whose category an allow rule grants ("Guard(…)" pieces,
// and "Read" for reading outside the project). Empty means the call runs without a
// question. Reads texts and paths only (and, on a local run, symbolic links); never fails.
std::vector<std::string> guard_reasons(std::string_view tool, const Json& input, const GuardContext& context,
                                       std::span<const std::string> rules);

// Why a Write or Edit needs the user's consent whatever the mode (but bypass) and the rules:
// one of its paths ("file_path", "path") lies in a repository's own folder, whose hooks and
// settings git runs. The reason is the guard's own for ".git"; none for other tools and paths.
std::optional<std::string> git_internals_reason(std::string_view tool, const Json& input, const GuardContext& context);

}  // namespace kavra::guard
