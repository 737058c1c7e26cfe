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

// The line (with its line feed) that takes `before` (none: the message is not in the chat
// yet) to `after`. `after` is settled as a chat file line keeps it.
std::string journal_step_line(const LocalMessage* before, const LocalMessage& after);

// Applies a journal's whole lines to `chat`, in order. A last line without its line feed (cut
// off by a kill mid-append) and everything from a line that cannot be read are left out.
// Returns the number of lines applied.
std::size_t apply_journal(LocalChat& chat, std::string_view bytes);

}  // namespace kavra::chats
