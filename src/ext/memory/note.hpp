#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

// One memory note and its file form. Notes are written in one fixed form and read leniently:
// people and other agent tools edit these files by hand. Nothing here touches a file or fails.
namespace kavra::ext {

struct MemoryNote {
    std::string id;  // the file name without ".md"
    std::string title;
    std::string description;
    std::string type = "user";  // user, feedback, project or reference
    std::string text;
    std::int64_t created_at = 0;  // Unix seconds
    std::int64_t updated_at = 0;  // never less than created_at
};

// The note as the front end receives it, keys in field order.
OrderedJson note_to_json(const MemoryNote& note);

// True for the four note types (compared byte for byte).
bool is_note_type(std::string_view type);

// Map from note id to the title the index gives it.
using IndexTitles = std::map<std::string, std::string, std::less<>>;

// The note file as the program writes it: a header with name, title, description and the
// nested metadata (type, created, updated), an empty line, the text and one line feed.
std::string note_file_text(const MemoryNote& note);

// A header value as written: unchanged when a YAML reader would take it as the same plain
// text, otherwise a JSON string literal.
std::string front_matter_value(std::string_view value);

// The value a trimmed header value denotes: a JSON string literal decoded, a single-quoted
// value with doubled quotes undone, or a plain value with a " #" comment cut off.
std::string unquote_value(std::string_view value);

// Unix seconds of a date text: a bare integer, or YYYY-MM-DD with an optional time after "T"
// or a space, always read as UTC. None when the text is absent or does not read, or when its
// seconds do not fit a signed 64-bit number.
std::optional<std::int64_t> parse_note_date(std::optional<std::string_view> text);

// YYYY-MM-DDTHH:MM:SSZ in UTC, the year padded to four digits; covers every 64-bit value.
std::string format_note_date(std::int64_t seconds);

// Reads a note file's text. `file_time` is the file's last-write time in Unix seconds (0 when
// unknown), used for dates the header lacks.
MemoryNote parse_note_file(std::string id, std::string_view text, const IndexTitles& index_titles,
                           std::int64_t file_time);

}  // namespace kavra::ext
