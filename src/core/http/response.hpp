#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kavra::http {

// A request that failed without an answer, as libcurl's result classes it. A connection set-up
// that timed out sets both flags. `cause` is the system's English text: the operating system's
// error when there is one ("Connection refused"), otherwise libcurl's own explanation.
struct Failure {
    bool connect = false;  // name resolution, refused or unreachable connect, proxy, TLS
    bool timeout = false;
    bool cancelled = false;  // the reader's wait was cancelled; no transfer result
    bool over_cap = false;   // the body passed the reader's cap; the transfer was stopped there
    std::string cause;
};

// The final status line and headers of an answer (informational 1xx heads are skipped).
struct ResponseHead {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order

    // The first header of that name (ASCII letter case ignored), or null.
    const std::string* find(std::string_view name) const;
};

// The end of the body.
struct BodyEnd {};

// What a running transfer hands its reader, in this order: the head once, then body chunks,
// then exactly one BodyEnd or Failure. A failure may also come first, without a head.
using BodyEvent = std::variant<ResponseHead, std::string, BodyEnd, Failure>;

// A reader's wait that was cancelled answers with a cancelled failure and takes nothing; any
// other event or batch was taken from the transfer and must reach the reader even when a race
// cancelled the wait as it came.
inline bool kept_after_cancel(const BodyEvent& event)
{
    const auto* failure = std::get_if<Failure>(&event);
    return !failure || !failure->cancelled;
}

inline bool kept_after_cancel(const std::vector<BodyEvent>& batch)
{
    return !(batch.size() == 1 && !kept_after_cancel(batch.front()));
}

}  // namespace kavra::http
