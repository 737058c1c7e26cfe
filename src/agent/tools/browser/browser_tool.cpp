/*
 * Carries out the browser tool's actions on the chat's own tab and turns each result into an
 * outcome for the model. browser_tool takes the browser's lock, drops a dead browser, starts one
 * when needed and passes the tab's session to run_action, which picks the handler. Open, click,
 * type and back wait for the page and end with a new snapshot; click and type find their element
 * by the number set in its data-kavra-i attribute. Screenshots are saved as PNG files, and
 * page_screenshot_attachment separately turns such a file into a JPEG attachment.
 */
#include "agent/tools/browser/browser_tool.hpp"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>

#include "agent/runtime/agent_services.hpp"
#include "agent/tools/files/picture_file.hpp"
#include "agent/tools/input.hpp"
#include "browser/browser.hpp"
#include "browser/page.hpp"
#include "chats/attachments.hpp"
#include "computer/encode_jpeg.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kavra::agent {

using kavra::text::char_count;
using kavra::text::take_chars;
using kavra::text::to_valid_utf8;
using kavra::text::trim;

namespace asio = boost::asio;
using browser::Browser;
using browser::LiveBrowser;

namespace {

// Longest eval result given to the model, in characters rather than bytes.
constexpr std::size_t eval_chars = 20000;
constexpr std::size_t shot_key_chars = 40;

// Failures carry no meta: the page data belongs to outcomes that read the page.
ToolOutcome failed(std::string text)
{
    return ToolOutcome::error(std::move(text), Json());
}

// Wraps `body` in a function called at once, so that it can use `return` and the local `element`.
// `element` is null when nothing on the page carries the number, and each body has to handle that.
std::string element_script(std::uint64_t index, std::string_view body)
{
    return "(() => { const element = document.querySelector('[data-kavra-i=\"" + std::to_string(index) + "\"]'); "
           + std::string(body) + " })()";
}

// JSON has no NaN or infinity, so such a value is sent as null.
Json coordinate(double value)
{
    return std::isfinite(value) ? Json(value) : Json();
}

// The centre of a numbered element, scrolled into view first, in the page's CSS pixels.
asio::awaitable<Result<std::pair<double, double>>> element_center(LiveBrowser& live, const std::string& session,
                                                                  std::uint64_t index)
{
    // The box is measured after scrolling because its coordinates are relative to the visible
    // area, which is also what mouse events use. A box at left 100, top 200, 40 wide and 20 high
    // gives (120, 210). A missing element gives null, which fails the array check below and ends
    // in the advice to take a new snapshot.
    auto value = co_await evaluate(live, session,
                                   element_script(index, "if (!element) return null; "
                                                         "element.scrollIntoView({block: 'center', inline: 'center'}); "
                                                         "const box = element.getBoundingClientRect(); "
                                                         "return [box.left + box.width / 2, box.top + box.height / 2];"));
    if (!value)
        co_return value.error();
    if (value->is_array() && value->size() >= 2 && (*value)[0].is_number() && (*value)[1].is_number())
        co_return std::make_pair((*value)[0].get<double>(), (*value)[1].get<double>());
    co_return Error("элемента [" + std::to_string(index) + "] нет на странице — посмотрите её заново (snapshot)");
}

asio::awaitable<ToolOutcome> snapshot_now(LiveBrowser& live, const std::string& session)
{
    auto snapshot = co_await page_snapshot(live, session);
    if (!snapshot)
        co_return failed(snapshot.error().message);
    co_return ToolOutcome::ok(std::move(snapshot->text), std::move(snapshot->meta));
}

asio::awaitable<ToolOutcome> snapshot_after_wait(Browser& browser, LiveBrowser& live, const std::string& session)
{
    // Without the wait the snapshot could read a page that the action has only begun to change.
    co_await wait_page_ready(browser, live, session);
    co_return co_await snapshot_now(live, session);
}

asio::awaitable<ToolOutcome> action_open(Browser& browser, LiveBrowser& live, const std::string& session,
                                         const Json& input)
{
    // A missing field and a blank one end in the same error.
    auto given = agent::input_string_field(input, "url");
    const std::string_view trimmed = given ? trim(*given) : std::string_view();
    if (trimmed.empty())
        co_return failed("не задано поле «url»");
    auto url = Url::parse(trimmed);
    if (!url)
        co_return failed("нужна ссылка http(s)://…");
    // Other schemes, such as file, can parse as valid URLs, so they are turned away here before
    // the browser sees them.
    if (url->scheme() != "http" && url->scheme() != "https")
        co_return failed("браузер агента открывает только http(s)-ссылки");
    // g++ 12 miscompiles braced temporaries inside co_await: each parameter set is named first.
    Json params = {{"url", url->href()}};
    auto navigated = co_await live.call("Page.navigate", std::move(params), session);
    if (!navigated)
        co_return failed(navigated.error().message);
    // Page.navigate can answer without a protocol error even though the page did not load; the
    // reason is then in "errorText".
    if (navigated->is_object()) {
        auto error_text = navigated->find("errorText");
        if (error_text != navigated->end() && error_text->is_string() && !error_text->get_ref<const std::string&>().empty())
            co_return failed("страница не открылась: " + error_text->get<std::string>());
    }
    co_return co_await snapshot_after_wait(browser, live, session);
}

asio::awaitable<ToolOutcome> action_click(Browser& browser, LiveBrowser& live, const std::string& session,
                                          const Json& input)
{
    auto index = element_index(input);
    if (!index)
        co_return failed(index.error().message);
    auto center = co_await element_center(live, session, *index);
    if (!center)
        co_return failed(center.error().message);
    // The order matters: the pointer arrives first, so the page sees the hover, then press and
    // release at the same point make one click. A failed event ends the action, and the ones after
    // it are not sent.
    static constexpr std::array<const char*, 3> mouse_events = {"mouseMoved", "mousePressed", "mouseReleased"};
    for (const char* type : mouse_events) {
        Json params = {{"button", "left"},
                       {"clickCount", 1},
                       {"type", type},
                       {"x", coordinate(center->first)},
                       {"y", coordinate(center->second)}};
        auto sent = co_await live.call("Input.dispatchMouseEvent", std::move(params), session);
        if (!sent)
            co_return failed(sent.error().message);
    }
    co_return co_await snapshot_after_wait(browser, live, session);
}

asio::awaitable<ToolOutcome> action_type(Browser& browser, LiveBrowser& live, const std::string& session,
                                         const Json& input)
{
    auto index = element_index(input);
    if (!index)
        co_return failed(index.error().message);
    // Only a missing text is refused here; an empty one goes on.
    auto text = agent::input_string_field(input, "text");
    if (!text)
        co_return failed("не задано поле «text»");
    const std::string typed(*text);
    // The coordinates are not used. The call scrolls the element into view and fails when it is
    // missing, which the focus script below would not report, since it returns true either way.
    auto center = co_await element_center(live, session, *index);
    if (!center)
        co_return failed(center.error().message);
    // Selecting what the field holds first makes the inserted text replace it.
    auto focused = co_await evaluate(live, session,
                                     element_script(*index, "if (element) { element.focus(); "
                                                            "if (typeof element.select === 'function') element.select(); "
                                                            "else if (element.isContentEditable) "
                                                            "document.execCommand('selectAll'); } return true;"));
    if (!focused)
        co_return failed(focused.error().message);
    // The text goes to whatever has the focus and not to a given element, so the focus script has
    // to run first.
    Json insert_params = {{"text", typed}};
    auto inserted = co_await live.call("Input.insertText", std::move(insert_params), session);
    if (!inserted)
        co_return failed(inserted.error().message);
    // Only a JSON true submits; the text "true" or the number 1 does not.
    const Json* submit = agent::input_field(input, "submit");
    if (submit && submit->is_boolean() && submit->get<bool>()) {
        // The carriage return in "text" makes the key press produce a character as a real Enter
        // does, which is what lets a form submit. The key-up event carries no text.
        Json down = {{"code", "Enter"}, {"key", "Enter"}, {"text", "\r"}, {"type", "keyDown"}, {"windowsVirtualKeyCode", 13}};
        Json up = {{"code", "Enter"}, {"key", "Enter"}, {"text", ""}, {"type", "keyUp"}, {"windowsVirtualKeyCode", 13}};
        auto pressed = co_await live.call("Input.dispatchKeyEvent", std::move(down), session);
        if (!pressed)
            co_return failed(pressed.error().message);
        auto released = co_await live.call("Input.dispatchKeyEvent", std::move(up), session);
        if (!released)
            co_return failed(released.error().message);
    }
    co_return co_await snapshot_after_wait(browser, live, session);
}

asio::awaitable<ToolOutcome> action_eval(LiveBrowser& live, const std::string& session, const Json& input)
{
    auto script = agent::input_string_field(input, "script");
    // Trimming serves only the blank check; the script itself runs as given.
    if (!script || trim(*script).empty())
        co_return failed("не задано поле «script»");
    auto value = co_await evaluate(live, session, std::string(*script));
    if (!value)
        co_return failed(value.error().message);
    std::string text;
    // A string is shown as it is, without JSON quotes, and other values as indented JSON. Null
    // gets a fixed phrase, so the model does not receive an empty answer.
    if (value->is_null())
        text = "(нет значения)";
    else if (value->is_string())
        text = value->get<std::string>();
    else
        text = dump_pretty(*value);
    co_return ToolOutcome::ok(std::string(take_chars(text, eval_chars)), Json());
}

asio::awaitable<ToolOutcome> action_screenshot(Browser& browser, LiveBrowser& live, const std::string& session,
                                               const std::string& chat_key)
{
    Json params = {{"format", "png"}};
    auto shot = co_await live.call("Page.captureScreenshot", std::move(params), session);
    if (!shot)
        co_return failed(shot.error().message);
    // Points into `shot`, which therefore has to stay unchanged until the decoding is done.
    const Json* data = nullptr;
    if (shot->is_object()) {
        auto found = shot->find("data");
        if (found != shot->end() && found->is_string())
            data = &*found;
    }
    if (data == nullptr)
        co_return failed("снимок не получился");
    const std::string& base64 = data->get_ref<const std::string&>();
    // Four Base64 characters hold three bytes, and the extra 3 leave room for a remainder. With 8
    // characters the buffer has 9 bytes and at most 6 are filled; the resize below cuts it to the
    // decoded size.
    std::string png(base64.size() / 4 * 3 + 3, '\0');
    std::size_t png_size = 0;
    // With no characters to ignore and no end pointer, libsodium fails on whitespace or anything
    // left over after the data, so a partly decoded picture is never saved.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(png.data()), png.size(), base64.data(), base64.size(),
                          nullptr, &png_size, nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        co_return failed("снимок пришёл в неверном Base64");
    png.resize(png_size);

    // Raised before the name is built and shared by all tabs of this browser, so two chats whose
    // keys shorten to the same text still get different names. Key "chat-1", process 500 and
    // counter 3 give "chat-1-500-3.png".
    live.shots += 1;
    std::string name = shot_file_key(chat_key) + "-" + std::to_string(::getpid()) + "-" + std::to_string(live.shots)
                       + ".png";
    auto saving = browser.save_shot(std::move(name), std::move(png));
    auto saved = co_await std::move(saving);
    if (!saved)
        co_return failed(saved.error().message);
    const std::filesystem::path path = std::move(saved).value();
    // The picture is already saved, so a failure to read the address only leaves it empty in the
    // answer.
    std::string address;
    if (auto href = co_await evaluate(live, session, "location.href"); href && href->is_string())
        address = href->get<std::string>();
    const std::string shown = to_valid_utf8(path.string());
    co_return ToolOutcome::ok("Снимок страницы " + address + " показан пользователю (файл " + shown + ").",
                              Json{{"image", shown}, {"url", address}});
}

asio::awaitable<ToolOutcome> run_action(Browser& browser, LiveBrowser& live, const std::string& session,
                                        const std::string& action, const std::string& chat_key, const Json& input)
{
    // Action names are compared exactly, with no trimming or change of case.
    if (action == "open")
        co_return co_await action_open(browser, live, session, input);
    if (action == "snapshot")
        co_return co_await snapshot_now(live, session);
    if (action == "click")
        co_return co_await action_click(browser, live, session, input);
    if (action == "type")
        co_return co_await action_type(browser, live, session, input);
    if (action == "back") {
        // history.back() itself returns undefined, so the comma expression supplies a value to
        // return. With no earlier page it does nothing, and the snapshot shows the current one.
        auto went = co_await evaluate(live, session, "history.back(), true");
        if (!went)
            co_return failed(went.error().message);
        co_return co_await snapshot_after_wait(browser, live, session);
    }
    if (action == "screenshot")
        co_return co_await action_screenshot(browser, live, session, chat_key);
    if (action == "eval")
        co_return co_await action_eval(live, session, input);
    // "close" is in the list although it has no branch here, because browser_tool handles it
    // before a tab is needed.
    co_return failed("неизвестное действие «" + action
                     + "»: open, snapshot, click, type, back, screenshot, eval, close");
}

// Adapts the free functions below to the interface the agent runs use, and shares ownership of the
// browser so that it lives as long as the tools do.
class ProgramBrowserTools final : public agent::BrowserTools {
public:
    explicit ProgramBrowserTools(std::shared_ptr<Browser> browser)
        : browser_(std::move(browser))
    {
    }

    asio::awaitable<ToolOutcome> browser_tool(std::string chat_id, Json input) override
    {
        // The namespace is needed because the member's name hides the free function. The coroutine
        // reads browser_ through this object, which must therefore outlive the call.
        co_return co_await agent::browser_tool(*browser_, std::move(chat_id), std::move(input));
    }

    Result<Screenshot> page_screenshot_attachment(const std::filesystem::path& attachments_dir,
                                                  std::string_view image) override
    {
        auto shot = agent::page_screenshot_attachment(attachments_dir, std::filesystem::path(std::string(image)));
        if (!shot)
            return shot.error();
        return Screenshot{std::move(shot->attachment), shot->width, shot->height};
    }

private:
    std::shared_ptr<Browser> browser_;
};

}  // namespace

asio::awaitable<ToolOutcome> browser_tool(Browser& browser, std::string chat_key, Json input)
{
    browser.touch();
    // A call without an action text takes a snapshot.
    std::string action = "snapshot";
    if (auto given = agent::input_string_field(input, "action"))
        action = std::string(*given);
    // `held` keeps the lock until the coroutine ends. The check for a dead browser comes after it,
    // because another call may have changed the browser during the wait.
    auto held = co_await browser.acquire();
    browser.drop_if_dead();
    // Has to be a reference: after launch() below, the same name must show the new browser, where
    // a copy would still be empty.
    auto& live = browser.live();
    if (action == "close") {
        // Never starts a browser: closing a tab that does not exist is already done.
        if (live) {
            auto tab = live->tabs.find(chat_key);
            if (tab != live->tabs.end()) {
                // Copied first, because erasing the entry destroys the tab's record. The entry
                // goes before the close call, whose result is ignored, so the chat loses this tab
                // even when that call fails.
                const std::string target = tab->second.target_id;
                live->tabs.erase(tab);
                Json params = {{"targetId", target}};
                (void)co_await live->call("Target.closeTarget", std::move(params));
            }
        }
        co_return ToolOutcome::ok("Вкладка закрыта.", Json());
    }
    if (!live) {
        auto launched = co_await browser.launch();
        if (!launched)
            co_return failed(launched.error().message);
    }
    auto session = co_await browser.chat_tab(chat_key);
    if (!session)
        co_return failed(session.error().message);
    co_return co_await run_action(browser, *live, *session, action, chat_key, input);
}

Result<PageShot> page_screenshot_attachment(const std::filesystem::path& attachments_dir,
                                            const std::filesystem::path& screenshot)
{
    // The result goes straight to the picture decoder, so it has to be the file's bytes unchanged.
    auto bytes = read_text_file(screenshot);
    if (!bytes)
        return Error("снимок: " + bytes.error().message);
    auto picture = agent::decode_picture(*bytes);
    if (!picture)
        return Error("снимок не читается: " + picture.error().message);
    auto jpeg = computer::encode_jpeg(*picture);
    if (!jpeg)
        return jpeg.error();
    auto saved = chats::save_attachment_checked(attachments_dir, "page.jpg", "image/jpeg", jpeg->bytes);
    if (!saved)
        return saved.error();
    // The size is the encoded JPEG's and not the screenshot's, so it describes the picture that
    // was stored.
    return PageShot{std::move(saved).value(), jpeg->width, jpeg->height};
}

std::shared_ptr<agent::BrowserTools> make_browser_tools(std::shared_ptr<Browser> browser)
{
    return std::make_shared<ProgramBrowserTools>(std::move(browser));
}

Result<std::uint64_t> element_index(const Json& input)
{
    // Only reads the number; whether the page has such an element comes out later, in
    // element_center.
    auto index = agent::input_u64(input, "index");
    if (!index)
        return Error("не задано поле «index» — номер элемента из snapshot");
    return *index;
}

std::string shot_file_key(std::string_view key)
{
    std::string kept;
    for (char c : key) {
        // The limit counts kept characters, so dropped ones take up no room. Every byte of a
        // non-ASCII letter falls outside the ranges below and is dropped: "чат_7-a" gives "7-a",
        // and a key with nothing to keep gives an empty string.
        if (kept.size() == shot_key_chars)
            break;
        const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (ascii_alnum || c == '-')
            kept += c;
    }
    return kept;
}

}  // namespace kavra::agent
