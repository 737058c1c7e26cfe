/*
 * Reads and waits on a page by running JavaScript in its tab through `Runtime.evaluate`.
 * `evaluate` is the shared way in: it turns the browser's reply into a plain value or an error.
 * `wait_page_ready` polls the document's state with it until the page stays complete or time runs
 * out. `page_snapshot` runs one script that numbers the usable elements inside the page, and
 * `read_snapshot` turns what comes back into the text and a small JSON summary. The numbers are
 * left on the elements as attributes, so they match the page only until the next snapshot.
 */
#include "browser/page.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "browser/browser.hpp"
#include "core/text.hpp"

namespace kavra::browser {

using kavra::text::char_count;
using kavra::text::take_chars;
using kavra::text::to_valid_utf8;
using kavra::text::trim;

namespace asio = boost::asio;

namespace {

constexpr std::size_t script_error_chars = 2000;
// Applied here, after the script has sent the page's whole text; the script itself limits only
// labels and the number of elements.
constexpr std::size_t page_text_chars = 20000;

// The element list is read inside the page in one go: one command per snapshot, whatever the
// page's size. Labels are cut there (in UTF-16 units, as the page counts them) so a page of
// long labels never sends them whole.
constexpr const char* snapshot_source = R"JS((() => {
  for (const marked of document.querySelectorAll('[data-kavra-i]')) marked.removeAttribute('data-kavra-i');
  const selector = 'a[href], button, input:not([type=hidden]), textarea, select, summary, [role=button], '
    + '[role=link], [role=checkbox], [role=radio], [role=tab], [role=menuitem], [role=option], '
    + '[contenteditable=""], [contenteditable=true]';
  const label = (element) => {
    const choices = [element.getAttribute('aria-label'), element.innerText, element.value,
      element.getAttribute('placeholder'), element.title, element.getAttribute('alt'), element.name];
    let chosen = '';
    for (const choice of choices) {
      if (choice !== null && choice !== undefined && String(choice) !== '') { chosen = String(choice); break; }
    }
    return chosen.trim().replace(/\s+/g, ' ').slice(0, 80);
  };
  const items = [];
  let more = false;
  let i = 0;
  for (const element of document.querySelectorAll(selector)) {
    const box = element.getBoundingClientRect();
    const style = getComputedStyle(element);
    const visible = box.width >= 1 && box.height >= 1 && style.visibility !== 'hidden'
      && style.display !== 'none' && style.opacity !== '0';
    if (!visible || element.disabled === true) continue;
    if (i >= 300) { more = true; break; }
    i += 1;
    element.setAttribute('data-kavra-i', String(i));
    const tag = element.tagName.toLowerCase();
    items.push({
      i,
      tag,
      kind: element.getAttribute('type') || element.getAttribute('role') || '',
      text: label(element),
      href: tag === 'a' ? String(element.href || '') : '',
      checked: element.checked === true,
    });
  }
  const body = document.body ? document.body.innerText : '';
  const text = String(body || '').replace(/\n{3,}/g, '\n\n').trim();
  return { title: document.title, url: location.href, text, items, more };
})())JS";

// A missing key, a value that is not text or a non-object gives an empty string, so odd data from
// a page cannot throw here.
std::string text_member(const Json& value, const char* key)
{
    if (!value.is_object())
        return {};
    auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The order of the tests matters. A button tag wins whatever its type, and submit and checkbox
// inputs are caught before the general input case. A password input becomes "поле password", an
// element with only the role "tab" becomes "tab", and a summary without a type or role keeps its
// tag.
std::string item_label(const Json& item)
{
    const std::string tag = text_member(item, "tag");
    const std::string kind = text_member(item, "kind");
    if (tag == "button")
        return "кнопка";
    if (tag == "a")
        return "ссылка";
    if (kind == "button" || kind == "submit")
        return "кнопка";
    if (kind == "checkbox") {
        // `item` is surely an object here, because `kind` could not have been read from anything
        // else.
        auto checked = item.find("checked");
        const bool on = checked != item.end() && checked->is_boolean() && checked->get<bool>();
        return on ? "флажок ☑" : "флажок ☐";
    }
    if (tag == "input" || tag == "textarea")
        return kind.empty() || kind == "text" ? std::string("поле") : "поле " + kind;
    if (tag == "select")
        return "список";
    return kind.empty() ? tag : kind;
}

// The wait's error comes back as a value and is dropped, so a cancelled timer just ends the pause
// early.
asio::awaitable<void> pause_for(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// The script first removes the old marks, so a number from an earlier snapshot cannot linger on a
// second element. It then counts visible, enabled elements from 1 and stops when it meets a 301st,
// so `more` stays false for a page with exactly 300.
const std::string& snapshot_script()
{
    static const std::string script = snapshot_source;
    return script;
}

asio::awaitable<Result<Json>> evaluate(LiveBrowser& live, const std::string& session_id, const std::string& expression)
{
    // `awaitPromise` makes the reply wait for a promise's outcome, and `returnByValue` asks for
    // the result as JSON instead of a handle to an object in the page.
    Json params = {{"awaitPromise", true}, {"expression", expression}, {"returnByValue", true}};
    auto reply = co_await live.call("Runtime.evaluate", std::move(params), session_id);
    if (!reply)
        co_return reply.error();
    const Json& result = *reply;
    // A script that throws still gets a successful DevTools reply, so its failure has to be looked
    // for inside the result.
    if (result.is_object() && result.contains("exceptionDetails")) {
        const Json& details = result["exceptionDetails"];
        const Json* chosen = nullptr;
        if (details.is_object()) {
            const auto pointer = Json::json_pointer("/exception/description");
            // The exception's description is preferred because it usually names the error itself,
            // while "text" is often just a general "Uncaught". A thrown plain value may have no
            // description, and then "text" is used.
            if (details.contains(pointer))
                chosen = &details.at(pointer);
            else if (auto text = details.find("text"); text != details.end())
                chosen = &*text;
        }
        std::string message = chosen && chosen->is_string() ? chosen->get<std::string>() : std::string("ошибка скрипта");
        co_return Error{ErrorCode::failed, std::string(take_chars(message, script_error_chars))};
    }
    // An expression that gives undefined has no "value" in its result, so the caller gets null and
    // not an error.
    const auto pointer = Json::json_pointer("/result/value");
    if (result.is_object() && result.contains(pointer))
        co_return result.at(pointer);
    co_return Json();
}

// Returns nothing either way: the caller cannot tell a ready page from one that ran out of time.
// The limit is checked only between steps, so a pause or a slow reply already under way can run
// past it.
asio::awaitable<void> wait_page_ready(const Browser& browser, LiveBrowser& live, const std::string& session_id)
{
    const Timing& timing = browser.timing();
    // Taken before the first pause, which therefore counts towards the limit. This is the real
    // steady clock, not the one a `Browser` can be given.
    const auto start = std::chrono::steady_clock::now();
    auto within_limit = [&] { return std::chrono::steady_clock::now() - start < timing.page_ready_limit; };
    co_await pause_for(timing.page_ready_first);
    // A navigation that an action starts late (a form sent under load) replaces a complete page
    // during the settle: the wait then goes on for the new page.
    for (;;) {
        while (within_limit()) {
            // A failed evaluation counts as not ready yet and is tried again, since a page being
            // replaced may be unable to answer for a moment.
            auto state = co_await evaluate(live, session_id, "document.readyState");
            if (state && state->is_string() && state->get<std::string>() == "complete")
                break;
            co_await pause_for(timing.page_ready_poll);
        }
        co_await pause_for(timing.page_ready_settle);
        // Also the way out when the inner loop ended on the limit and not on a complete page.
        if (!within_limit())
            break;
        auto settled = co_await evaluate(live, session_id, "document.readyState");
        if (settled && settled->is_string() && settled->get<std::string>() == "complete")
            break;
    }
}

PageSnapshot read_snapshot(const Json& value)
{
    const std::string title = text_member(value, "title");
    const std::string url = text_member(value, "url");
    const std::string page_text = text_member(value, "text");
    std::string text = "Страница: " + title + "\nАдрес: " + url + "\n\n";
    text += take_chars(page_text, page_text_chars);
    // Both functions count characters, so the note appears exactly when something was cut: 20000
    // characters pass whole, 20001 lose one and gain the note.
    if (char_count(page_text) > page_text_chars)
        text += "\n… текст страницы обрезан";
    std::size_t count = 0;
    const Json* items = nullptr;
    if (value.is_object()) {
        auto found = value.find("items");
        if (found != value.end() && found->is_array())
            items = &*found;
    }
    // Without elements the heading is left out and the count stays 0.
    if (items && !items->empty()) {
        count = items->size();
        text += "\n\nЭлементы (номер — для click и type):\n";
        for (const Json& item : *items) {
            // The number the script stored on the element. A text field labelled "Имя" with number
            // 3 gives `[3] поле «Имя»`; an item without a number shows `[null]`.
            const Json number = item.is_object() && item.contains("i") ? item["i"] : Json();
            text += "[" + dump_compact(number) + "] " + item_label(item) + " «" + text_member(item, "text") + "»";
            if (std::string href = text_member(item, "href"); !href.empty())
                text += " → " + href;
            text += "\n";
        }
        auto more = value.find("more");
        if (more != value.end() && more->is_boolean() && more->get<bool>())
            text += "… показаны первые 300 элементов\n";
    }
    // "elements" is the number of items listed, which the script holds to 300, not the number on
    // the page.
    return PageSnapshot{std::move(text), Json{{"elements", count}, {"title", title}, {"url", url}}};
}

// Changes the page as well as reading it, since the script renumbers the elements. A failed
// evaluation is passed on and gives no partial snapshot.
asio::awaitable<Result<PageSnapshot>> page_snapshot(LiveBrowser& live, const std::string& session_id)
{
    auto value = co_await evaluate(live, session_id, snapshot_script());
    if (!value)
        co_return value.error();
    co_return read_snapshot(*value);
}

}  // namespace kavra::browser
