#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chats/records.hpp"

// `index.json` as the store last read or wrote it: its bytes, the entries they hold and each
// entry's own bytes. A load that reads exactly these bytes takes the entries from here instead
// of parsing the document again, and a compound update rewrites the document from the pieces,
// serialising only its own entry. Like every cache of the store it is checked against the
// bytes on disk before use, so an outside change is always seen. No lock of its own: the store
// uses it only while holding its lock.
namespace kavra::chats {

class KnownIndex {
public:
    // True when `bytes` are the remembered document.
    bool matches(std::string_view bytes) const { return known_ && bytes == bytes_; }

    const std::vector<IndexEntry>& entries() const { return entries_; }
    // Each entry's bytes (`index_entry_bytes`), or empty when not made yet.
    const std::vector<std::string>& pieces() const { return pieces_; }

    // Remembers that `bytes` hold `entries`; `pieces` may be empty or hold empty strings.
    void remember(std::string bytes, std::vector<IndexEntry> entries, std::vector<std::string> pieces = {});
    void forget();

    // Replaces the entry with the same id, or appends it, and returns the document that the
    // entries now make. The change counts only after `written` is called with that document.
    std::string put(IndexEntry entry);
    void written(std::string bytes);

private:
    bool known_ = false;
    std::string bytes_;
    std::vector<IndexEntry> entries_;
    std::vector<std::string> pieces_;
};

// The document of `entries`, made from the pieces where given (filling in the missing ones).
std::string join_index_pieces(const std::vector<IndexEntry>& entries, std::vector<std::string>& pieces);

}  // namespace kavra::chats
