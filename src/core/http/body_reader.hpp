#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/http/multi_driver.hpp"

namespace kavra::http {

// The rest of a body, read to its end: its bytes, and the failure that ended it early if one
// did (with the bytes that came before it: an over-cap failure when the reader's cap,
// `Exchange::cap_body`, was passed keeps what fitted and nothing past it).
struct WholeBody {
    std::string text;
    std::optional<Failure> failure;
};

// Reads what is left of `body` in batches, one resume per batch. Cancellable like
// `Exchange::next_batch`: a cancelled wait ends the read with a failure that has `cancelled` set.
boost::asio::awaitable<WholeBody> read_rest(Exchange& body);

inline bool kept_after_cancel(const WholeBody& body)
{
    return !body.failure || !body.failure->cancelled;
}

}  // namespace kavra::http
