#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"

// The change summary of a prepared write: a line diff with its unified text.
namespace kavra::agent {

struct PreparedWrite;

// Bounds of one diff. Past either cost bound the lines between the common beginning and end
// are reported as one replaced block, so a rewrite of a large file stays quick.
struct DiffLimits {
    std::size_t max_edit_cost = 1000;          // inserted plus deleted lines Myers may search
    std::size_t max_compare_steps = 20000000;  // line comparisons along the diagonals
    std::size_t max_unified_lines = 3000;      // the unified text is cut here
};

struct LineDiff {
    std::size_t added = 0;
    std::size_t removed = 0;
    std::string unified;   // headers and hunks (3 lines of context) joined with "\n"; empty when equal
    bool clipped = false;  // the unified text had more lines than the limit
    bool coarse = false;   // the cost bound was reached: one replaced block
};

// The line diff (Myers) from `before` to `after`. Lines are compared with their line feeds,
// so a last line without one differs from the same line with one; the unified text marks it
// with "\ No newline at end of file". Both headers name `path_text`. Pure; never throws.
LineDiff diff_lines(std::string_view path_text, std::string_view before, std::string_view after,
                    const DiffLimits& limits = {});

// {"added", "clipped", "created", "diff", "path", "removed"} of a prepared write: the diff
// from its previous text (empty when absent) to its content; "created" when it has no
// previous text.
Json edit_diff(const PreparedWrite& write);

}  // namespace kavra::agent
