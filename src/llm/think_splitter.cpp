/*
 * Sorts streamed answer text into reasoning and answer pieces, deciding at the first text that is
 * not blank whether a think block opens the answer. `feed` joins each text piece to what
 * `pending_` kept from the one before and hands the result to `in_think` or `outside_think`, which
 * send on the settled part and store an undecided tail again. Answer text leaves through
 * `emit_text`, whose record of it lets `lone_close_counts` judge a later closing tag. Once a
 * closing tag has counted, `passthrough_` stays set and further text goes through unsearched.
 */
#include "llm/think_splitter.hpp"

#include "core/text.hpp"

namespace kavra::llm {

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";
constexpr std::string_view kFence = "```";

// Length of the longest end of `text` (1 to 7 bytes) that is a beginning of "</think>".
std::size_t held_back_length(std::string_view text)
{
    // The cap of 7 leaves a whole tag out, since the callers look for that with `find` first. For
    // "abc</th" the loop stops at n = 4, and "</th" is what waits.
    for (std::size_t n = std::min(text.size(), kClose.size() - 1); n > 0; --n) {
        if (kClose.starts_with(text.substr(text.size() - n)))
            return n;
    }
    return 0;
}

std::size_t count_non_overlapping(std::string_view text, std::string_view what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// Places where `what` begins inside the last `what.size() - 1` bytes of `earlier` and ends in
// `later`: the occurrences that a split between two texts hides from a search of either.
std::size_t count_across(std::string_view earlier, std::string_view later, std::string_view what)
{
    const std::size_t tail_len = std::min(earlier.size(), what.size() - 1);
    std::string joined(earlier.substr(earlier.size() - tail_len));
    joined.append(later.substr(0, what.size() - 1));
    std::size_t count = 0;
    // With "a``" earlier, "`b" later and a fence to find, `joined` is "```b" and the match at 0
    // counts. Starting below `tail_len` keeps out matches that lie wholly in `later`, which the
    // caller searches itself.
    for (std::size_t at = 0; at < tail_len; ++at) {
        if (std::string_view(joined).substr(at).starts_with(what))
            ++count;
    }
    return count;
}

}  // namespace

std::vector<StreamEvent> ThinkSplitter::feed(StreamEvent event)
{
    std::vector<StreamEvent> out;
    // Held text came before this event, so it has to leave first; after a terminal event no later
    // text would release it.
    if (std::holds_alternative<event::ToolUse>(event) || std::holds_alternative<event::Server>(event)
        || is_terminal(event)) {
        flush_pending(out);
        out.push_back(std::move(event));
        return out;
    }
    auto* delta = std::get_if<event::Delta>(&event);
    if (!delta) {
        out.push_back(std::move(event));
        return out;
    }
    if (passthrough_) {
        emit_text(out, delta->text);
        return out;
    }
    std::string buffer = std::move(pending_);
    pending_.clear();
    buffer += delta->text;

    std::string_view work = buffer;
    if (!decided_) {
        const std::string_view t = text::trim_start(buffer);
        // Blank text or a beginning of the opening tag settles nothing, so the whole buffer waits,
        // leading blanks included. " <th" followed by "ink>a" becomes " <think>a" and `work` is
        // "a"; " <b" goes on with its blank kept.
        if (t.empty() || (t.size() < kOpen.size() && kOpen.starts_with(t))) {
            pending_ = std::move(buffer);
            return out;
        }
        decided_ = true;
        if (t.starts_with(kOpen)) {
            in_think_ = true;
            work = t.substr(kOpen.size());
        }
    }
    if (in_think_)
        in_think(out, work);
    else
        outside_think(out, work);
    return out;
}

void ThinkSplitter::in_think(std::vector<StreamEvent>& out, std::string_view buffer)
{
    const std::size_t at = buffer.find(kClose);
    if (at != std::string_view::npos) {
        if (at > 0)
            out.push_back(event::Reasoning{std::string(buffer.substr(0, at))});
        in_think_ = false;
        // Set before `emit_text`, which then keeps no record: no further closing tag is going to
        // be judged.
        passthrough_ = true;
        emit_text(out, text::trim_start(buffer.substr(at + kClose.size())));
        return;
    }
    // "plan</thi" gives the reasoning "plan" and keeps "</thi". If "s" follows, "</this" is no tag
    // and leaves as reasoning too.
    const std::size_t held = held_back_length(buffer);
    if (buffer.size() > held)
        out.push_back(event::Reasoning{std::string(buffer.substr(0, buffer.size() - held))});
    pending_ = std::string(buffer.substr(buffer.size() - held));
}

bool ThinkSplitter::lone_close_counts(std::string_view buffer, std::size_t tag_at) const
{
    // An opening tag already passed on as answer text is the partner of this closing one, so both
    // stay in the answer.
    if (seen_think_)
        return false;
    // A backtick right before the tag makes it inline code.
    const bool after_backtick = tag_at > 0 ? buffer[tag_at - 1] == '`'
                                           : !full_text_.empty() && full_text_.back() == '`';
    if (after_backtick)
        return false;
    const std::string_view before = buffer.substr(0, tag_at);
    // Fences and "<think>" that began in the text already passed on and end here count too,
    // exactly as emit_text will count them afterwards.
    const std::size_t fences = fence_count_ + count_non_overlapping(before, kFence) + count_across(full_text_, before, kFence);
    // An odd count means a fence is open at the tag. With "```\n" passed on and "x</think>" now,
    // the count is 1 and the tag stays text.
    if (fences % 2 != 0)
        return false;
    return before.find(kOpen) == std::string_view::npos && count_across(full_text_, before, kOpen) == 0;
}

void ThinkSplitter::outside_think(std::vector<StreamEvent>& out, std::string_view buffer)
{
    const std::size_t at = buffer.find(kClose);
    if (at != std::string_view::npos && lone_close_counts(buffer, at)) {
        // With "Let me" passed on and " see</think>42" now, out come a recast of "Let me", the
        // reasoning " see" and the text "42". The recast goes first so that the reasoning keeps
        // its order.
        if (!full_text_.empty()) {
            out.push_back(event::Recast{std::move(full_text_)});
            full_text_.clear();
        }
        if (at > 0)
            out.push_back(event::Reasoning{std::string(buffer.substr(0, at))});
        passthrough_ = true;
        emit_text(out, text::trim_start(buffer.substr(at + kClose.size())));
        return;
    }
    // Also reached when a closing tag was found but does not count; the tag then leaves as answer
    // text with the rest.
    const std::size_t held = held_back_length(buffer);
    const std::string_view rest = buffer.substr(0, buffer.size() - held);
    std::string keep(buffer.substr(buffer.size() - held));
    emit_text(out, rest);
    pending_ = std::move(keep);
}

void ThinkSplitter::flush_pending(std::vector<StreamEvent>& out)
{
    if (pending_.empty())
        return;
    std::string text = std::move(pending_);
    pending_.clear();
    if (in_think_)
        out.push_back(event::Reasoning{std::move(text)});
    else
        emit_text(out, text);
}

void ThinkSplitter::emit_text(std::vector<StreamEvent>& out, std::string_view text)
{
    // A closing tag at the very end of a piece leaves nothing behind it, and no empty delta is
    // sent for that.
    if (text.empty())
        return;
    if (!passthrough_) {
        const std::size_t old_size = full_text_.size();
        full_text_ += text;
        const std::string_view full = full_text_;
        // Only places that end in the new text are new; each byte is searched a bounded number
        // of times, so a long answer stays linear.
        const std::size_t fence_from = old_size >= kFence.size() - 1 ? old_size - (kFence.size() - 1) : 0;
        for (std::size_t at = full.find(kFence, fence_from); at != std::string_view::npos; at = full.find(kFence, at + 1))
            ++fence_count_;
        if (!seen_think_) {
            const std::size_t open_from = old_size >= kOpen.size() - 1 ? old_size - (kOpen.size() - 1) : 0;
            seen_think_ = full.find(kOpen, open_from) != std::string_view::npos;
        }
    }
    out.push_back(event::Delta{std::string(text)});
}

}  // namespace kavra::llm
