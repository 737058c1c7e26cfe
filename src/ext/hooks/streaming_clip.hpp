#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavra::ext {

// Clips text that arrives piece by piece exactly as `clip_hook_output` clips the whole: it keeps
// the first limit/2 characters, the last limit/2 characters (at most twice that is held at any
// moment) and the count of everything, so output of any size costs bounded memory. Pieces must
// be whole characters (as `decode_output_chunk` gives them).
class StreamingClip {
public:
    explicit StreamingClip(std::size_t limit_chars);

    void push(std::string_view text);
    // The clipped text of everything pushed so far.
    std::string text() const;
    // Bytes held now (head and tail).
    std::size_t held_bytes() const { return head_.size() + tail_.size(); }

private:
    std::size_t limit_;
    std::size_t half_;
    std::string head_;
    std::size_t head_chars_ = 0;
    std::string tail_;
    std::size_t tail_chars_ = 0;
    std::size_t total_chars_ = 0;
};

}  // namespace kavra::ext
