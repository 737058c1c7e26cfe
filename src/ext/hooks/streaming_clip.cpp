/*
 * Keeps the start and the end of a character stream in bounded memory and joins them with a note
 * of how much was left out. push fills the head to half the limit first and sends the rest to the
 * tail, which is cut from its front now and then. text only reads this state, so pushing may go on
 * after it.
 */
#include "ext/hooks/streaming_clip.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace kavra::ext {

StreamingClip::StreamingClip(std::size_t limit_chars)
    : limit_(limit_chars)
    , half_(limit_chars / 2)
{
}

void StreamingClip::push(std::string_view piece)
{
    std::size_t chars = text::char_count(piece);
    total_chars_ += chars;
    if (head_chars_ < half_) {
        const std::size_t take = std::min(half_ - head_chars_, chars);
        const std::size_t bytes = text::byte_offset_of_char(piece, take);
        head_.append(piece.substr(0, bytes));
        head_chars_ += take;
        piece.remove_prefix(bytes);
        chars -= take;
    }
    if (chars == 0)
        return;
    tail_.append(piece);
    tail_chars_ += chars;
    // Nothing is dropped while the whole may still fit the limit; afterwards only the last half
    // counts. Cutting at twice the half keeps the cuts rare.
    const std::size_t keep = std::max<std::size_t>(half_, limit_ - half_);
    // With limit 100, keep is 50: one push of 300 characters leaves 250 in the tail, over 164, so
    // 200 go.
    if (tail_chars_ > 2 * keep + 64) {
        const std::size_t drop = tail_chars_ - keep;
        tail_.erase(0, text::byte_offset_of_char(tail_, drop));
        tail_chars_ = keep;
    }
}

std::string StreamingClip::text() const
{
    if (total_chars_ <= limit_)
        return head_ + tail_;
    const std::size_t drop = tail_chars_ - half_;
    std::string out = head_;
    out += "\n… [пропущено ";
    out += std::to_string(total_chars_ - limit_);
    out += " символов] …\n";
    out.append(std::string_view(tail_).substr(text::byte_offset_of_char(tail_, drop)));
    return out;
}

}  // namespace kavra::ext
