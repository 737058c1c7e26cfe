#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

// The page operations every Browser action builds on. Callers hold the browser's lock for the
// whole action, so one snapshot's element marks are never renumbered by another chat midway.
namespace kavra::browser {

struct LiveBrowser;
class Browser;

// Runs a script in the tab (awaiting a promise it returns) and gives its value by value, null
// for undefined. A script that throws gives its exception's description (else the details'
// text, else "ошибка скрипта"), cut to 2000 characters; command failures come unchanged.
boost::asio::awaitable<Result<Json>> evaluate(LiveBrowser& live, const std::string& session_id,
                                              const std::string& expression);

// Waits until the document reports "complete" (or the readiness bound passes), with a pause
// before and after. Never fails.
boost::asio::awaitable<void> wait_page_ready(const Browser& browser, LiveBrowser& live, const std::string& session_id);

// A page as the model reads it: the text shown, and its meta for the chat (keys sorted).
struct PageSnapshot {
    std::string text;
    Json meta = Json::object();
};

// Reads the page: title, address, text and the numbered interactive elements, marking each in
// the page with `data-kavra-i`. Fails only when the script cannot run.
boost::asio::awaitable<Result<PageSnapshot>> page_snapshot(LiveBrowser& live, const std::string& session_id);

// The snapshot from the page script's raw value; a value of any other shape gives an empty
// snapshot.
PageSnapshot read_snapshot(const Json& value);

// The one fixed snapshot script, sent unchanged every time.
const std::string& snapshot_script();

}  // namespace kavra::browser
