#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::llm {

// The English texts with which the command-argument readers of this folder refuse a value of
// the wrong type. Each names the record ("struct ChatOptions") and, for a member, its key.

// How a value shows in those texts: `string "x"`, `integer `5``, `floating point `0.5``,
// `boolean `true``, `null`, `map`, `sequence`.
std::string unexpected_text(const Json& value);

// "invalid type: {value}, expected {expected}" plus the member and record.
Error wrong_type(const Json& value, std::string_view expected, std::string_view key,
                 std::string_view record);
// "invalid value: {value}, expected {expected}" plus the member and record.
Error wrong_value(const Json& value, std::string_view expected, std::string_view key,
                  std::string_view record);
// "invalid type: {value}, expected struct {record}" for a record that is not an object.
Error not_a_record(const Json& value, std::string_view record);
// "missing field `{key}` of struct {record}".
Error missing_field(std::string_view key, std::string_view record);

}  // namespace kavra::llm
