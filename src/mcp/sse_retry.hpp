#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kavra::mcp {

// Watches the lines of one event stream for the "retry" field, the wait in milliseconds that
// the server asks for before a reconnect: the event decoder reads only "event", "data" and
// "id". Lines end at LF, a CR before it dropped, as the decoder splits them. A value that is
// not only ASCII digits is ignored; a huge one is cut to a day. One watch per stream, fed by
// the one task that reads it.
class SseRetryWatch {
public:
    void push(std::string_view chunk);
    // The last valid value seen, if any.
    std::optional<std::chrono::milliseconds> retry() const { return retry_; }

private:
    void line_ended();

    // The start of the current line: no retry line is longer.
    std::string line_;
    bool long_line_ = false;
    std::optional<std::chrono::milliseconds> retry_;
};

}  // namespace kavra::mcp
