#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "ext/memory/note.hpp"

namespace kavra::host {
class Dispatcher;
}

namespace kavra::ext {

class Memory;

// The argument of memory_save_note.
struct NoteInput {
    std::optional<std::string> id;  // absent or blank: a new note
    std::optional<std::string> type;
    std::string title;
    std::optional<std::string> description;
    std::string text;
};

// A readable file name made from a title: lower-cased, Cyrillic transliterated, other
// characters turned into single hyphens, at most 60 bytes; "note" when nothing is left.
std::string note_slug(std::string_view title);

// Validates and normalises the input (before taking the lock, so a refused note writes
// nothing), then writes the note file and brings the index in line. The note file stays
// written when the index step fails; the failure is still reported. Blocking.
Result<MemoryNote> save_note(const Memory& memory, const NoteInput& input);

// Removes a note's file and its index lines; an unknown id changes nothing. Blocking.
Result<void> delete_note(const Memory& memory, std::string_view id);

// memory_get, memory_save_note, memory_delete_note and memory_set_about.
void register_memory_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::ext
