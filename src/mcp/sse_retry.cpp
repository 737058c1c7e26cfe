#include "mcp/sse_retry.hpp"

#include <algorithm>
#include <cstdint>

namespace kavra::mcp {

namespace {

// "retry: " and more digits than any sensible wait has, and a CR.
constexpr std::size_t longest_retry_line = 32;
// A day: longer waits only overflow the timers.
constexpr std::uint64_t longest_retry_ms = 24ull * 3600 * 1000;

}  // namespace

void SseRetryWatch::push(std::string_view chunk)
{
    // Searched a line end at a time: an event's data may be megabytes long.
    while (!chunk.empty()) {
        const std::size_t end = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, end);
        if (!long_line_) {
            if (line_.size() + piece.size() > longest_retry_line)
                long_line_ = true;
            else
                line_.append(piece);
        }
        if (end == std::string_view::npos)
            return;
        line_ended();
        chunk.remove_prefix(end + 1);
    }
}

void SseRetryWatch::line_ended()
{
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    constexpr std::string_view field = "retry:";
    if (!long_line_ && line.starts_with(field)) {
        std::string_view value = line.substr(field.size());
        if (value.starts_with(' '))
            value.remove_prefix(1);
        bool digits = !value.empty();
        std::uint64_t ms = 0;
        for (char c : value) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            ms = std::min<std::uint64_t>(ms * 10 + std::uint64_t(c - '0'), longest_retry_ms);
        }
        if (digits)
            retry_ = std::chrono::milliseconds(ms);
    }
    line_.clear();
    long_line_ = false;
}

}  // namespace kavra::mcp
