#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "agent/runtime/tool_outcome.hpp"
#include "chats/records.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::browser {
class Browser;
}

// The Browser tool: open, snapshot, click, type, back, screenshot, eval and close on the
// chat's tab of the agent's browser.
namespace kavra::agent {

class BrowserTools;

// One tool call. Holds the browser's lock for the whole action, so actions of all chats run
// one after another. Every failure is an error outcome; never fails itself.
boost::asio::awaitable<ToolOutcome> browser_tool(browser::Browser& browser, std::string chat_key, Json input);

// The element number of a click or type: "index" as a number or decimal text, or "не задано
// поле «index» — номер элемента из snapshot".
Result<std::uint64_t> element_index(const Json& input);

// The chat key as it goes into a screenshot's file name: ASCII letters, digits and "-" only,
// at most 40 of them.
std::string shot_file_key(std::string_view key);

// A page screenshot (a PNG file) as the JPEG a model sees, stored as the chat attachment
// "page.jpg". Blocking.
struct PageShot {
    chats::Attachment attachment;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
Result<PageShot> page_screenshot_attachment(const std::filesystem::path& attachments_dir,
                                            const std::filesystem::path& screenshot);

// The agent runs' browser tools over the program's browser.
std::shared_ptr<agent::BrowserTools> make_browser_tools(std::shared_ptr<browser::Browser> browser);

}  // namespace kavra::agent
