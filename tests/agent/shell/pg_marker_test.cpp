/*
 * Checks a filter that removes one __KAVRA_PG=<number> line from streamed output and reports the
 * number as an id. PgMarkerState links the calls, so a marker split between chunks is still
 * recognized and text that might be its beginning is held back. The line counts only at the start
 * of a line, near the beginning of the output and once; otherwise it passes as ordinary text. The
 * table is replayed twice, with whole chunks and with cut ones, using a new state for each run.
 */
#include "workspace/remote/pg_marker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavra::workspace {
namespace {

// id is expected only on the step whose chunk completes the marker line; later steps expect none,
// although a number was already reported.
struct Step {
    std::string chunk;
    std::string shown;
    std::optional<std::uint32_t> id;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(PgMarker, FiltersTheMarkerLineAcrossChunks)
{
    // Each line is 73 bytes, so the loop stops at 225 lines, or 16425 bytes. The text ends with a
    // newline, which puts the marker after it at the start of a line: only the amount of earlier
    // text can make it ordinary.
    const std::string long_lines = [] {
        std::string text;
        while (text.size() <= 16384)
            text += "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\n";
        return text;
    }();
    // 4294967296 is 2^32, one more than the 32-bit id can hold, so the line is dropped without an
    // id. The long unfinished line comes out before its newline arrives, so output without line
    // ends is not held back indefinitely.
    const Case cases[] = {
        {"marker split after five characters",
         {{"__KAV", "", std::nullopt}, {"RA_PG=4242\nok\n", "ok\n", 4242u}}},
        {"text before the marker, CR LF after it",
         {{"hello\n__KAVRA_PG=7\r\nrest", "hello\nrest", 7u}}},
        {"marker after 16 KiB is ordinary text",
         {{long_lines, long_lines, std::nullopt}, {"__KAVRA_PG=9\n", "__KAVRA_PG=9\n", std::nullopt}}},
        {"marker without a number is dropped, no id", {{"__KAVRA_PG=\nok\n", "ok\n", std::nullopt}}},
        {"a non-marker tail passes at once", {{"abc\n_x", "abc\n_x", std::nullopt}}},
        {"marker only at the start of a line", {{"x__KAVRA_PG=5\n", "x__KAVRA_PG=5\n", std::nullopt}}},
        {"a marker inside a line split over chunks is text",
         {{"abc", "abc", std::nullopt}, {"__KAVRA_PG=5\nz\n", "__KAVRA_PG=5\nz\n", std::nullopt}}},
        {"after the marker everything passes unchanged",
         {{"__KAVRA_PG=12\n", "", 12u}, {"__KAVRA_PG=13\n", "__KAVRA_PG=13\n", std::nullopt}}},
        {"a number too large gives no id", {{"__KAVRA_PG=4294967296\nok", "ok", std::nullopt}}},
        {"plus sign and blanks around the id", {{"__KAVRA_PG= +77 \n", "", 77u}}},
        {"a long unfinished marker-looking line is let through",
         {{"__KAVRA_PG=123456789012345678901234567", "__KAVRA_PG=123456789012345678901234567", std::nullopt},
          {"\nx\n", "\nx\n", std::nullopt}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        PgMarkerState state;
        for (const auto& step : row.steps) {
            const auto result = strip_pg_marker(state, step.chunk);
            EXPECT_EQ(result.text, step.shown);
            EXPECT_EQ(result.id, step.id);
        }
    }
    // The same cases with one chunk cut in two at every byte: a pipe may split the output
    // anywhere, and the two pieces together must show and report what the whole chunk does.
    for (const auto& row : cases) {
        for (std::size_t cut_step = 0; cut_step < row.steps.size(); ++cut_step) {
            const std::string& chunk = row.steps[cut_step].chunk;
            // The range includes both ends, so an empty first or second piece is tried too and
            // must change nothing.
            for (std::size_t at = 0; at <= chunk.size(); ++at) {
                PgMarkerState state;
                bool same = true;
                // The loop stops at the first mismatch, and the check after it reports once for
                // each cut.
                for (std::size_t i = 0; i < row.steps.size() && same; ++i) {
                    const Step& step = row.steps[i];
                    std::string shown;
                    std::optional<std::uint32_t> id;
                    if (i == cut_step) {
                        auto first = strip_pg_marker(state, std::string_view(chunk).substr(0, at));
                        auto second = strip_pg_marker(state, std::string_view(chunk).substr(at));
                        shown = first.text + second.text;
                        // Either piece may be the one that completes the marker line, depending on
                        // the cut, so the id is taken from whichever has it.
                        id = first.id ? first.id : second.id;
                    } else {
                        auto whole = strip_pg_marker(state, step.chunk);
                        shown = std::move(whole.text);
                        id = whole.id;
                    }
                    same = shown == step.shown && id == step.id;
                }
                EXPECT_TRUE(same) << row.name << ": chunk " << cut_step << " cut at byte " << at;
            }
        }
    }
}

TEST(PgMarker, HoldsABeginningOfTheMarkerForTheCaller)
{
    PgMarkerState state;
    EXPECT_EQ(strip_pg_marker(state, "out\n__KAV").text, "out\n");
    // If the output ended here, no later chunk would release these characters, so the caller must
    // be able to read them from the state.
    EXPECT_EQ(state.pending, "__KAV");
}

}  // namespace
}  // namespace kavra::workspace
