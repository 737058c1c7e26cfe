#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavra::workspace {

// The line "__KAVRA_PG=<id>" that the remote Bash wrapper prints first, so the command can be
// stopped as a process group on the far side later.
inline constexpr std::string_view pg_marker_prefix = "__KAVRA_PG=";

// State of one marker filter: one per running remote command, used by one reader at a time.
struct PgMarkerState {
    std::string pending;    // text held back because it may begin the marker line (≤ 34 bytes)
    std::size_t passed = 0; // bytes let through so far
    bool mid_line = false;  // the last text let through ended inside a line
    bool done = false;      // the marker was found, or the look-out is over
};

struct PgMarkerResult {
    std::string text;                 // what to show
    std::optional<std::uint32_t> id;  // the group id, when the marker line was found in this chunk
                                      // and its number parses
};

// Passes a decoded chunk of a remote command's output through the filter. The marker is
// recognised only at the start of a line while at most 16,384 bytes went before it; its line is
// never passed on. A beginning of the marker at the end of a chunk is held until the next one;
// the caller reads `pending` when the output ends.
PgMarkerResult strip_pg_marker(PgMarkerState& state, std::string_view chunk);

}  // namespace kavra::workspace
