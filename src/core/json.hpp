#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kavra {

// Free JSON values: objects keep their keys sorted by UTF-8 bytes, so every text written
// from them lists members in that order.
using Json = nlohmann::json;
// Records with fixed fields are written in field order.
using OrderedJson = nlohmann::ordered_json;

enum class DuplicateKeys { allow, refuse };

struct JsonReadOptions {
    // Nesting deeper than this is refused, so nothing later recurses without bound.
    std::size_t max_depth = 256;
    DuplicateKeys duplicates = DuplicateKeys::allow;
};

// Parses one JSON document from outside input. Never throws; the error's detail says why
// (the message is a neutral English note, callers word their own Russian text).
Result<Json> parse_json(std::string_view text, JsonReadOptions options = {});
Result<OrderedJson> parse_ordered_json(std::string_view text, JsonReadOptions options = {});

// Writes JSON without ever failing: invalid UTF-8 in strings is replaced by U+FFFD.
// Non-ASCII characters are written as UTF-8, not escaped.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// Two-space indentation, `key: value`, no final line feed.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

}  // namespace kavra
