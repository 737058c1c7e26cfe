#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "ext/memory/note.hpp"

// The memory files in the home folder: CLAUDE.md holds the about text; the folder memory/ holds
// one `<id>.md` per note and the index MEMORY.md, one line per note. Every function here blocks
// on file work (call it on the blocking pool) and keeps nothing between calls. Failures come
// back as the Russian sentence the front end shows, with the system's own description appended.
namespace kavra::ext {

class Memory;

// The lock of `Memory::hold`, taken by the caller of the functions that ask for it.
using MemoryHold = std::unique_lock<std::mutex>;

// The about text; empty when CLAUDE.md does not exist. Takes no lock.
Result<std::string> read_about(const Memory& memory);

// Writes the about text with its trailing white space removed and one line feed after a
// non-empty text; an empty text leaves an empty file. Refuses more than 32768 bytes (measured
// before trimming). Takes the lock.
Result<void> set_about(const Memory& memory, std::string_view text);

// Every readable note in display order: updatedAt descending, createdAt descending, id
// ascending by bytes. A missing folder gives no notes; unreadable or non-UTF-8 files are
// skipped. The caller holds the lock.
Result<std::vector<MemoryNote>> list_memory_notes(const Memory& memory, const MemoryHold& hold);

// `list_memory_notes` under the lock.
Result<std::vector<MemoryNote>> load_notes(const Memory& memory);

// The note of an id (a valid one); none when its file cannot be read.
std::optional<MemoryNote> load_note(const Memory& memory, std::string_view id);
// The same with the index titles given: a caller that needs no title passes none and saves
// reading the index.
std::optional<MemoryNote> load_note(const Memory& memory, std::string_view id, const IndexTitles& index_titles);

std::filesystem::path memory_dir(const Memory& memory);
std::filesystem::path note_path(const Memory& memory, std::string_view id);

// The index's lines (a trailing CR removed from each); none when MEMORY.md does not exist,
// which differs from an empty index.
Result<std::optional<std::vector<std::string>>> read_memory_index(const Memory& memory);
Result<void> write_memory_index(const Memory& memory, const std::vector<std::string>& lines);

// Id to title over every index line (a later line wins); empty when the index cannot be read.
IndexTitles read_index_titles(const Memory& memory);

// An id is the file name of a note: 1 to 120 characters, no leading full stop, not "memory" in
// any ASCII case (the index's own name), no control characters and none of / \ : * ? " < > |
// (so other tools can still use the folder). Fails with "недопустимый id заметки".
Result<void> validate_note_id(std::string_view id);

struct IndexEntry {
    std::string id;
    std::string title;
};

// Reads "- [title](target)…"; none when the line is not an index line.
std::optional<IndexEntry> parse_index_line(std::string_view line);

// "- [title](id.md)" with the title's backslashes and brackets escaped, the target in angle
// brackets unless the id is all [A-Za-z0-9._-], and " — description" when there is one.
std::string index_line(const MemoryNote& note);

}  // namespace kavra::ext
