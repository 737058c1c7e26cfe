#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

// Lenient readers of tool-call input fields. The input is normally a JSON object; any other
// value counts as an object without fields. None of them throw.
namespace kavra::agent {

// A required string field: a JSON string that is not blank after trimming, returned as
// given (untrimmed). Otherwise the error "не задано поле «{key}»".
Result<std::string> input_str(const Json& input, std::string_view key);

// An unsigned number field: a non-negative JSON integer as it is; any other JSON number as
// a floating value (negative or NaN gives nothing, above the maximum gives the maximum,
// otherwise truncated toward zero); a JSON string trimmed, with one optional leading "+"
// followed only by ASCII digits (anything else, or an overflow, gives nothing). Any other
// value, or a missing field, gives nothing.
std::optional<std::uint64_t> input_u64(const Json& input, std::string_view key);

// The first of `keys` that gives a number by `input_u64` (an option and its short form).
std::optional<std::uint64_t> input_first_u64(const Json& input, std::initializer_list<std::string_view> keys);

// True only for JSON `true` or the string "true" exactly.
bool input_flag(const Json& input, std::string_view key);

// The field when the input is an object holding it, else nullptr.
const Json* input_field(const Json& input, std::string_view key);

// The field's string value when it is a string, else nothing.
std::optional<std::string_view> input_string_field(const Json& input, std::string_view key);

}  // namespace kavra::agent
