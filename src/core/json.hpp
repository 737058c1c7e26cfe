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

// What reading does with a \u escape of a UTF-16 surrogate that is not half of a pair (the
// JSON grammar allows it; UTF-8 cannot hold it). `refuse` fails the document. `keep` stores
// the half in the string in its generalized UTF-8 form (WTF-8: three bytes ED A0 80 to ED BF
// BF, which no valid UTF-8 text holds), so that a reader given a text in pieces can join the
// halves of a pair that its sender cut apart; see `join_surrogate_halves`.
enum class LoneSurrogates { refuse, keep };

struct JsonReadOptions {
    // Arrays and objects nested deeper than this (the outermost value is level 1) are refused,
    // while reading, so nothing later recurses without bound.
    std::size_t max_depth = 256;
    DuplicateKeys duplicates = DuplicateKeys::allow;
    // With DuplicateKeys::note: the levels whose objects have their repeated keys noted; keys
    // of deeper objects keep their last value unnoted.
    std::size_t noted_levels = 0;
    LoneSurrogates lone_surrogates = LoneSurrogates::refuse;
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

// True when the text holds a surrogate half kept by `LoneSurrogates::keep`.
bool has_surrogate_halves(std::string_view text);
// Turns surrogate halves kept by `LoneSurrogates::keep` into UTF-8: a high half directly
// followed by a low half becomes the character of the pair, every other half U+FFFD. Text
// without halves is left as it is (and not copied).
void join_surrogate_halves(std::string& text);
// The same for every string and key of a value.
void join_surrogate_halves(Json& value);
// True when the text ends with a high half, which the next piece of the text may complete.
bool ends_with_high_surrogate(std::string_view text);
// The three bytes of a kept half.
inline constexpr std::size_t surrogate_half_bytes = 3;

// Writes JSON without ever failing: invalid UTF-8 in strings is replaced by U+FFFD.
// Non-ASCII characters are written as UTF-8, not escaped.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// Two-space indentation, `key: value`, no final line feed.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

}  // namespace kavra
