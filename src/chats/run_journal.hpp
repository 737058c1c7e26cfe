#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chats/records.hpp"

// The journal of a message a run is still writing: `<id>.run.jsonl` beside the chat file. Each
// step appends one line with what changed since the step before (the message's small fields
// whole, the blocks from the first one that changed, the new ends of its content and
// reasoning), so a step costs what it added, not the size of the answer. The journal is folded
// into the chat file (one atomic rewrite, then the journal removed) when the run ends, when it
// grows past a bound, and when a store opens a folder a killed program left one in.
//
// Replaying the lines in order over the message the chat file holds gives the message as of the
// last whole line. A line applies the same way over any state the lines before it led to, so
// replaying over a chat file that already took some of them in (a fold that was cut off before
// the journal went) gives the same message.
namespace kavra::chats {

// What one step changed in a message: the message keeps its first `blocks_from` blocks and the
// first `content_from` / `reasoning_from` bytes of its content and reasoning (each a character
// boundary), and takes the rest from `tail`. `tail` holds every other field whole.
struct MessageStep {
    std::size_t blocks_from = 0;
    std::size_t content_from = 0;
    std::size_t reasoning_from = 0;
    LocalMessage tail;
};

// The step that takes `before` (none: the message is not in the chat yet) to `after`, found by
// comparing the two.
MessageStep step_between(const LocalMessage* before, const LocalMessage& after);

// The line (with its line feed) that records `step`. Settles `step.tail` as a chat file line
// keeps it and, where reading the line back would give another tail (text that is not valid
// UTF-8), puts the tail the line gives in its place, so that applying `step` afterwards gives
// what a replay gives.
std::string journal_step_line(MessageStep& step);

// Applies `step` to `message`: keeps its leading blocks and texts, takes the rest from the step.
void apply_step(LocalMessage& message, MessageStep step);

// Applies a journal's whole lines to `chat`, in order. A last line without its line feed (cut
// off by a kill mid-append) and everything from a line that cannot be read are left out.
// Returns the number of lines applied.
std::size_t apply_journal(LocalChat& chat, std::string_view bytes);

}  // namespace kavra::chats
