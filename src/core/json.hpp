#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace kavra {

// Free JSON values: objects keep their keys sorted by UTF-8 bytes, so every text written
// from them lists members in that order.
using Json = nlohmann::json;
// Records with fixed fields are written in field order.
using OrderedJson = nlohmann::ordered_json;

// What reading does with a key that stands twice in one object: `allow` keeps its last value,
// `refuse` fails the whole document, `note` keeps the last value and lists the key in
// `JsonDocument::repeated_keys` (for objects no deeper than `noted_levels`).
enum class DuplicateKeys { allow, refuse, note };

struct JsonReadOptions {
    // Arrays and objects nested deeper than this (the outermost value is level 1) are refused,
    // while reading, so nothing later recurses without bound.
    std::size_t max_depth = 256;
    DuplicateKeys duplicates = DuplicateKeys::allow;
    // With DuplicateKeys::note: the levels whose objects have their repeated keys noted; keys
    // of deeper objects keep their last value unnoted.
    std::size_t noted_levels = 0;
};

// Keys that stood twice in one object, each with the JSON Pointer of that object.
struct RepeatedKeys {
    std::vector<std::pair<std::string, std::string>> items;  // (pointer, key)

    bool contains(std::string_view pointer, std::string_view key) const;
};

// A document with what reading it noted.
struct JsonDocument {
    Json value;
    RepeatedKeys repeated_keys;
};

// Parses one JSON document from outside input: exactly one value, white space around it
// allowed, invalid UTF-8 refused. Never throws; the error's detail says why (the message is a
// neutral English note, callers word their own Russian text).
Result<Json> parse_json(std::string_view text, JsonReadOptions options = {});
Result<OrderedJson> parse_ordered_json(std::string_view text, JsonReadOptions options = {});
Result<JsonDocument> parse_json_document(std::string_view text, JsonReadOptions options = {});

// Writes JSON without ever failing: invalid UTF-8 in strings is replaced by U+FFFD.
// Non-ASCII characters are written as UTF-8, not escaped.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// Two-space indentation, `key: value`, no final line feed.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

}  // namespace kavra
