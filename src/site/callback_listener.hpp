#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// The browser's way back to a running sign-in: one request on the loopback listener, read
// within fixed limits, judged against the attempt's state and answered with a small page.
namespace kavra::site {

// What one connection means for the sign-in.
struct CallbackDecision {
    enum class Kind { keep_waiting, refused, code };
    Kind kind = Kind::keep_waiting;
    std::string code;  // with Kind::code
};

// How long one connection may take: each read, and the whole request. A client that sends a
// byte now and then is judged on what it sent when the budget runs out.
// The listener holds at most `connections` connections that have not yet sent a whole request:
// a new one past that drops the oldest of them. A failed accept (descriptors used up) pauses
// the accepting, first for `accept_pause_first`, then twice as long each time up to
// `accept_pause_max`, and drops the oldest such connection to make room.
struct CallbackLimits {
    std::chrono::milliseconds read{10000};
    std::chrono::milliseconds budget{15000};
    std::size_t connections = 64;
    std::chrono::milliseconds accept_pause_first{10};
    std::chrono::milliseconds accept_pause_max{1000};
    // A seam for tests: called on the listener's strand before each accept with the pause just
    // waited (zero after an accept that succeeded). An error it gives stands for that accept's
    // own, and nothing is accepted then, as when descriptors are used up.
    std::function<boost::system::error_code(std::chrono::milliseconds)> before_accept;
};

// No further read once this much is collected.
inline constexpr std::size_t callback_request_max_bytes = 16384;
inline constexpr std::size_t callback_read_bytes = 1024;

// One HTTP response: the status line, then Content-Type, Cache-Control, Connection and
// Content-Length, in that order, each ending in CR LF, an empty line and the body.
std::string callback_response(std::string_view status_line, std::string_view body);

// The page the browser shows: a Russian HTML document with the title "{title} — Кавра", the
// product mark, the title as heading and the text. Both are fixed texts, inserted as they are.
std::string callback_page(std::string_view title, std::string_view text);

// The pairs of an application/x-www-form-urlencoded query: "+" is a blank, escapes are decoded,
// invalid UTF-8 is replaced, empty pieces are skipped and a later name replaces an earlier one.
std::map<std::string, std::string> parse_form_query(std::string_view query);

// A request as read so far, judged: the bytes to answer with and the decision. The answer
// never carries any byte of the request.
struct CallbackJudgement {
    std::string response;
    CallbackDecision decision;
};
CallbackJudgement judge_callback_request(std::string_view request, std::string_view expected_state);

// Reads one request from `socket` within `limits`, writes the answer, shuts the sending side
// down and closes the connection. Never fails: a read or write failure affects only this
// connection, whose request counts as read so far.
boost::asio::awaitable<CallbackDecision> handle_callback_connection(boost::asio::ip::tcp::socket socket,
                                                                    std::string expected_state,
                                                                    CallbackLimits limits);

// Serves the listening `acceptor` until a connection brings the code or the refusal, and gives
// that decision. Every accepted connection is served by a task of its own, within its own
// `limits`, so a connection that stays idle, sends slowly or comes back again and again never
// holds up the browser's callback. To be run on a strand (the acceptor's executor is that
// strand); when it returns, or is cancelled, the acceptor is closed and the connections still
// being served are dropped. A failed accept is tried again after a pause (see `CallbackLimits`).
boost::asio::awaitable<CallbackDecision> serve_callback_listener(boost::asio::ip::tcp::acceptor acceptor,
                                                                 std::string expected_state, CallbackLimits limits);

}  // namespace kavra::site
