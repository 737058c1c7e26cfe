#include "workspace/remote/pg_marker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavra::workspace {
namespace {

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
    const std::string long_lines = [] {
        std::string text;
        while (text.size() <= 16384)
            text += "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\n";
        return text;
    }();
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
}

TEST(PgMarker, HoldsABeginningOfTheMarkerForTheCaller)
{
    PgMarkerState state;
    EXPECT_EQ(strip_pg_marker(state, "out\n__KAV").text, "out\n");
    EXPECT_EQ(state.pending, "__KAV");
}

}  // namespace
}  // namespace kavra::workspace
