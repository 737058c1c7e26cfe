#pragma once

#include "agent/tools/shell/shell_command.hpp"
#include "core/output_decoder.hpp"
#include "workspace/remote/pg_marker.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Turning a shell command's output chunks into text: decoding, the remote line-ending fix, the
// removal of the remote process-group marker, live output and the command's log.
namespace kavra::agent::shell {

// Stored output limits, in bytes of UTF-8 text. A text that starts below a limit is always
// added whole, so each store may pass its limit by one chunk.
inline constexpr std::size_t live_output_limit_bytes = 200000;  // live output of a call in the run state
inline constexpr std::size_t command_log_limit_bytes = 800000;  // a foreground command's log (below)
inline constexpr std::size_t task_log_limit_bytes = 1000000;    // a background log is cut when longer…
inline constexpr std::size_t task_log_keep_bytes = 500000;      // …to about its last this many bytes

// Appends `text` to a stored live output while that output is below the limit.
void append_capped(std::string& stored, std::string_view text, std::size_t limit_bytes);

// A foreground command's output: all of it up to command_log_limit_bytes; past that its first
// half of the limit, its last part (at least the other half, at most twice that, whole
// characters) and the count of every character, so the clip of a long output shows its real end
// and counts what it leaves out truthfully. Takes whole characters (decoded text).
class CommandLog {
public:
    void append(std::string_view text);

    // The output clipped as `clip_hook_output` clips the whole of it, for a limit of at most
    // command_log_limit_bytes / 8 characters (the kept parts hold half of that each).
    std::string clipped(std::size_t limit_chars) const;
    // The output as kept: all of it when nothing was left out, else the first and last parts.
    std::string kept() const;

private:
    std::string head_;
    std::string tail_;
    std::size_t total_chars_ = 0;
    std::size_t left_out_chars_ = 0;
};

// The per-command state between chunks. For a foreground command `live` receives every
// non-empty text (each becomes an `output` event); a background command has none.
struct ShellOutputSink {
    OutputDecoder decoder;
    bool remote = false;
    workspace::PgMarkerState marker;
    std::function<void(const std::string& text)> live;

    // Decodes one chunk (and for a remote command fixes line endings and removes the marker
    // line, recording the reported group in `group`) and returns its text, possibly empty.
    std::string decode(std::string_view chunk, RemoteProcessGroup* group);

    // One chunk of a foreground command: its text goes live and into the log.
    void push(std::string_view chunk, CommandLog& log, RemoteProcessGroup* group);

    // The end of a foreground command: text the marker filter still holds goes live and into the
    // log (whatever its length), unless it is the marker itself, and so does the U+FFFD of a
    // character cut off by the end.
    void flush(CommandLog& log);

    // The held text at the end of output, unless it is the marker, followed by U+FFFD when the
    // decoder held a cut-off character (empties the filter and the decoder).
    std::string take_held();
};

}  // namespace kavra::agent::shell
