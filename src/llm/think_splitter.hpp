#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "llm/stream_event.hpp"

namespace kavra::llm {

// Separates reasoning that a model writes into its answer text, between "<think>" and
// "</think>" or before a lone "</think>", from the answer. One per model call, owned by the
// call's sink; not thread-safe.
//
// A possible beginning of a tag is held back (at most 7 bytes) until the next text shows what
// it is; the done or error event that ends every answer flushes it. A lone "</think>" counts
// only at the first split of an answer that did not begin with "<think>", outside code fences
// and inline code, and when no "<think>" appeared in the answer; the answer text already passed
// on is then taken back with one recast event.
class ThinkSplitter {
public:
    std::vector<StreamEvent> feed(StreamEvent event);

private:
    void emit_text(std::vector<StreamEvent>& out, std::string_view text);
    void flush_pending(std::vector<StreamEvent>& out);
    void in_think(std::vector<StreamEvent>& out, std::string_view buffer);
    void outside_think(std::vector<StreamEvent>& out, std::string_view buffer);
    bool lone_close_counts(std::string_view buffer, std::size_t tag_at) const;

    std::string full_text_;  // the answer passed on so far, until passthrough
    std::string pending_;
    std::size_t fence_count_ = 0;
    bool in_think_ = false;
    bool decided_ = false;
    bool passthrough_ = false;
    bool seen_think_ = false;
};

}  // namespace kavra::llm
