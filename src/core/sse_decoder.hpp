#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kavra {

// One server-sent event: the value of the block's last "event" line (absent when the block
// has none) and the values of its "data" lines joined with LF. Both are valid UTF-8. `id` is
// the value of the block's last "id" line without a NUL, for a reader that resumes a stream.
struct SseEvent {
    std::optional<std::string> event;
    std::string data;
    std::optional<std::string> id = std::nullopt;

    bool operator==(const SseEvent&) const = default;
};

// Largest unfinished block a decoder keeps unless its owner chooses another cap.
inline constexpr std::size_t kDefaultSseBlockCapBytes = std::size_t{16} * 1024 * 1024;

// What one `SseDecoder::push` produced: the events completed by the chunk, in stream order,
// and, once a block has grown past the cap, the error. The events before the oversized
// block are still delivered; after the error the reader stops reading the stream.
struct SseDecoded {
    std::vector<SseEvent> events;
    std::optional<Error> error;
};

// Turns a text/event-stream body that arrives in chunks of any size into events.
//
// A block ends at LF LF or at LF CR LF; a lone CR is never a line end. Each byte is searched
// for a block end once, however small the chunks, and the consumed bytes are dropped once per
// push, so decoding is linear in the stream's length.
//
// The block cap bounds the bytes of one block (without its closing empty line). A block longer
// than the cap is an error, whatever the chunking: the buffer is released and every later push
// answers the same error with no events, and `finish` gives nothing.
//
// One decoder per stream, owned by the one task that reads it; not thread-safe.
class SseDecoder {
public:
    explicit SseDecoder(std::size_t block_cap_bytes = kDefaultSseBlockCapBytes);

    // Feeds the next chunk; keeps the unfinished rest for the next call.
    SseDecoded push(std::string_view chunk);

    // Parses what is left as one last block (with or without its closing line feed), for a
    // body that ends without the final empty line, and leaves the decoder empty.
    std::optional<SseEvent> finish();

private:
    SseDecoded fail(std::vector<SseEvent> events);

    std::string buffer_;     // the start of the unfinished block and nothing before it
    std::size_t scan_ = 0;   // bytes at the front of buffer_ already searched for a block end
    std::size_t block_cap_bytes_;
    bool over_cap_ = false;
};

// Parses one block (without its closing empty line). Invalid UTF-8 is replaced by U+FFFD,
// one for each maximal ill-formed subpart. Lines end at LF, one CR before it is dropped;
// empty lines and comments (":" first) are skipped; "event", "data" and "id" (matched exactly)
// are read, every other field ignored. No "data" line gives no event.
std::optional<SseEvent> parse_sse_event(std::string_view block);

}  // namespace kavra
