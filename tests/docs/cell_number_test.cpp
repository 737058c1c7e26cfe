/*
 * Checks how text typed into a cell is turned into a plain number string, or refused with nullopt
 * when it is not clearly one number. Results are compared as text, so "3,50" must keep its last
 * zero as "3.50".
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "docs/cell_number.hpp"

namespace kavra::docs {
namespace {

TEST(CellNumber, ReadsPeopleWrittenNumbersAndRefusesLookAlikes)
{
    struct Row {
        std::string input;
        std::optional<std::string> value;
    };
    const std::string nbsp = "\xC2\xA0";
    // Spaces must split the digits into groups of three after a first group of one to three: "12
    // 34" and "1234 567" fail. A percent sign moves the point two places, so "1,5%" gives 0.015.
    // The literals holding \xAF are split because a hex escape would otherwise swallow the digits
    // after it.
    const Row rows[] = {
        {"42", "42"},
        {"-7", "-7"},
        {"3,14", "3.14"},
        {"3.14", "3.14"},
        {"1 234 567,89", "1234567.89"},
        {"1" + nbsp + "234" + nbsp + "567,89", "1234567.89"},
        {"  3,50\t", "3.50"},
        {"0", "0"},
        {"0,5", "0.5"},
        {"-0,5", "-0.5"},
        {"15%", "0.15"},
        {"1,5%", "0.015"},
        {"1e3", "1e3"},
        {"1,234.56", std::nullopt},
        {"1,2,3", std::nullopt},
        {"12 34", std::nullopt},
        {"1234 567", std::nullopt},
        {"1  234", std::nullopt},
        {"007", std::nullopt},
        {"0123", std::nullopt},
        {"-007", std::nullopt},
        {"5 %", std::nullopt},
        {"+5", std::nullopt},
        {"-", std::nullopt},
        {"%", std::nullopt},
        {"inf", std::nullopt},
        {"-inf", std::nullopt},
        {"NaN", std::nullopt},
        {"1e400", std::nullopt},
        {std::string(25, '1'), std::nullopt},
        {"2024-01-15", std::nullopt},
        {"15.01.2024", std::nullopt},
        {"", std::nullopt},
        {"12abc", std::nullopt},
        // The group check sees only ordinary and no-break spaces; other white space is just
        // dropped from the compact form.
        {"1\xE2\x80\xAF" "234", "1234"},
        {"1 23\xE2\x80\xAF" "4", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(cell_number_text(row.input), row.value);
    }
}

}  // namespace
}  // namespace kavra::docs
