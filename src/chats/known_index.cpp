/*
 * Keeps the index document's entries and their serialised pieces in step: position i means the
 * same entry in both lists. An update takes two calls: put() changes the lists and returns the new
 * document, then written() makes those bytes the ones that matches() accepts.
 */
#include "chats/known_index.hpp"

#include <algorithm>
#include <utility>

namespace kavra::chats {

std::string join_index_pieces(const std::vector<IndexEntry>& entries, std::vector<std::string>& pieces)
{
    pieces.resize(entries.size());
    // Two brackets, then a comma per entry: pieces of 10 and 20 bytes reserve 2 + 11 + 21 = 34,
    // one more than the 33 used.
    std::size_t size = 2;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (pieces[i].empty())
            pieces[i] = index_entry_bytes(entries[i]);
        size += pieces[i].size() + 1;
    }
    std::string out;
    out.reserve(size);
    out += '[';
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            out += ',';
        out += pieces[i];
    }
    out += ']';
    return out;
}

void KnownIndex::remember(std::string bytes, std::vector<IndexEntry> entries, std::vector<std::string> pieces)
{
    // Pads a short or empty list, since put() indexes it by an entry's position.
    pieces.resize(entries.size());
    bytes_ = std::move(bytes);
    entries_ = std::move(entries);
    pieces_ = std::move(pieces);
    known_ = true;
}

void KnownIndex::forget()
{
    known_ = false;
    bytes_.clear();
    entries_.clear();
    pieces_.clear();
}

std::string KnownIndex::put(IndexEntry entry)
{
    // Until `written`, the entries are ahead of the bytes: nothing may match them.
    known_ = false;
    // Made before the entry is moved into the list.
    std::string piece = index_entry_bytes(entry);
    auto same = std::find_if(entries_.begin(), entries_.end(),
                             [&](const IndexEntry& e) { return e.meta.id == entry.meta.id; });
    if (same != entries_.end()) {
        auto at = static_cast<std::size_t>(same - entries_.begin());
        *same = std::move(entry);
        pieces_[at] = std::move(piece);
    } else {
        entries_.push_back(std::move(entry));
        pieces_.push_back(std::move(piece));
    }
    return join_index_pieces(entries_, pieces_);
}

void KnownIndex::written(std::string bytes)
{
    bytes_ = std::move(bytes);
    known_ = true;
}

}  // namespace kavra::chats
