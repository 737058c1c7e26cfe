#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavra::docs {

// The value to store for a spreadsheet cell whose text a person reads as a number, or none.
// Takes the Russian forms (a decimal comma, groups of three digits after spaces or no-break
// spaces, a trailing percent sign) and the plain machine form; refuses a leading "+", leading
// zeros ("007"), malformed groups, both separators at once, dates, inf and NaN, and texts longer
// than 24 bytes. The value is ASCII with "." as the decimal point: the text as written (digits
// kept, "3.50" stays "3.50"), or for a percentage the value divided by 100 as the shortest
// decimal without exponent that reads back as the same double ("1,5%" gives "0.015"). Pure.
std::optional<std::string> cell_number_text(std::string_view text);

}  // namespace kavra::docs
