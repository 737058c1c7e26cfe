/*
 * Downloads a web page for the agent and returns its text as a tool outcome. The input URL goes
 * through a loop that, for each hop, resolves the host, checks every address, sends one GET and
 * either follows a redirect or collects the body. The final page is then judged by status,
 * converted to text and cut to length. Expected problems travel as a Refusal holding a ready error
 * outcome, which ends the loop early. The address check must come before the request of the same
 * hop, because the request connects to the address that the check returned.
 */
#include "agent/tools/web/web_fetch.hpp"

#include <curl/curl.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/runtime/tool_call_handler.hpp"
#include "agent/tools/executor.hpp"
#include "agent/tools/input.hpp"
#include "agent/tools/tool_runtime.hpp"
#include "agent/tools/web/address_policy.hpp"
#include "agent/tools/web/html_text.hpp"
#include "agent/tools/web/resolver.hpp"
#include "core/http/client.hpp"
#include "core/http/multi_driver.hpp"
#include "core/http/status_text.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "core/url.hpp"

namespace kavra::agent::web {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

constexpr const char* user_agent = "Mozilla/5.0 (compatible; Kavra-Agent)";
constexpr const char* stopped_text = "загрузка страницы прервана: работа агента остановлена";

// A failed step of the request loop: the error outcome it ends with.
struct Refusal {
    ToolOutcome outcome;
};

Refusal refuse(std::string text, Json meta = Json::object())
{
    return Refusal{ToolOutcome::error(std::move(text), std::move(meta))};
}

bool is_web_scheme(const Url& url)
{
    // Applied to the URL the caller gives and again to each redirect target, so a page cannot lead
    // the loop to another scheme.
    return url.scheme() == "http" || url.scheme() == "https";
}

// Visible ASCII, space and tab: what a header value may hold to be read as text here.
bool is_header_text(std::string_view value)
{
    for (char c : value) {
        // Plain char may be signed, which would make bytes from 0x80 up negative; the cast keeps
        // them above 0x7e, so they are rejected.
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e))
            return false;
    }
    return true;
}

std::string limit_words(std::chrono::milliseconds limit)
{
    // Whole seconds are shown as seconds and the rest as milliseconds: 30000 gives "30 с", 1500
    // gives "1500 мс".
    if (limit.count() % 1000 == 0)
        return std::to_string(limit.count() / 1000) + " с";
    return std::to_string(limit.count()) + " мс";
}

// What a failed transfer says, in the words of the one who waited for it.
std::string failure_cause(const http::Failure& failure, std::chrono::milliseconds limit)
{
    if (failure.timeout)
        return "нет ответа за " + limit_words(limit);
    return failure.cause;
}

// Gives the address when the URL already contains one; a domain name gives nothing and has to be
// looked up.
std::optional<address> literal_address(const UrlHost& host)
{
    if (host.kind == UrlHostKind::ipv4)
        return address(asio::ip::address_v4(host.ipv4));
    if (host.kind == UrlHostKind::ipv6) {
        asio::ip::address_v6::bytes_type bytes;
        for (std::size_t i = 0; i < host.ipv6.size(); ++i) {
            // Each 16-bit group becomes two bytes, high byte first: 0x2001 is stored as 0x20,
            // 0x01.
            bytes[2 * i] = static_cast<unsigned char>(host.ipv6[i] >> 8);
            bytes[2 * i + 1] = static_cast<unsigned char>(host.ipv6[i] & 0xff);
        }
        return address(asio::ip::address_v6(bytes));
    }
    return std::nullopt;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What one hop's handle points into; released by the driver only after the handle left it.
struct HopOwner {
    // libcurl keeps a pointer to this list and does not copy it, so the list must outlive the
    // handle.
    std::unique_ptr<curl_slist, SlistDeleter> resolve;
    http::EasyHandle handle;  // declared last, so destroyed first
};

// Starts one GET on a client of its own: a fresh connection pool (nothing pinned for another
// address can be reused), no proxy, no redirects, no compressed body. A domain is pinned to
// the checked address, so libcurl never looks the name up again; an IP address in the URL is
// that address already.
Result<http::Exchange> start_hop(const Url& url, const std::optional<address>& pinned, std::chrono::milliseconds limit,
                                 asio::any_io_executor executor)
{
    http::HttpClientSettings settings;
    settings.user_agent = user_agent;
    // The same limit bounds the connection phase here and the whole transfer below, so each hop
    // gets the full time anew.
    settings.connect_timeout = limit;
    settings.proxy = http::ProxyMode::none;
    auto client = http::HttpClient::create(std::move(settings));
    if (!client)
        return std::move(client).error();
    auto handle = (*client)->new_handle();
    if (!handle)
        return std::move(handle).error();
    auto driver = (*client)->driver(std::move(executor));
    if (!driver)
        return Error("не удалось выполнить HTTP-запрос");
    // Shared ownership lets the driver keep the handle and its list alive after this function
    // returns.
    auto owner = std::make_shared<HopOwner>(HopOwner{.resolve = nullptr, .handle = std::move(*handle)});
    CURL* curl = owner->handle.native();
    const std::string href = url.href();
    // The chain stops at the first option that fails. libcurl copies the URL string, so the local
    // href may go away afterwards.
    bool ok = curl_easy_setopt(curl, CURLOPT_URL, href.c_str()) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())) == CURLE_OK;
    if (ok && pinned) {
        // An IPv6 address goes in brackets, because its own colons would otherwise mix with those
        // that separate the entry's fields.
        const std::string shown = pinned->is_v6() ? "[" + pinned->to_string() + "]" : pinned->to_string();
        // The entry reads host:port:address. Host and port must match what libcurl takes from the
        // URL, or the entry is ignored and libcurl looks the name up itself.
        const std::string entry =
            url.hostname() + ":" + std::to_string(url.port_or_default().value_or(443)) + ":" + shown;
        // The append copies the text and returns null when memory runs out, which the next line
        // treats as a failed setting.
        owner->resolve.reset(curl_slist_append(nullptr, entry.c_str()));
        ok = owner->resolve && curl_easy_setopt(curl, CURLOPT_RESOLVE, owner->resolve.get()) == CURLE_OK;
    }
    if (!ok)
        return Error("не удалось выполнить HTTP-запрос: libcurl не принял настройку");
    return driver->start(curl, std::move(owner));
}

// The addresses of a hop's host, checked: the one to connect to, or the refusal.
asio::awaitable<std::variant<std::optional<address>, Refusal>> check_host(const WebFetchContext& context,
                                                                          const Url& url)
{
    const std::optional<UrlHost>& host = url.host();
    if (!host || host->kind == UrlHostKind::empty)
        co_return refuse("в ссылке нет сервера");
    const std::string name = url.hostname();
    std::vector<address> addresses;
    // A literal address skips the look-up but still goes through the same policy check as
    // looked-up ones.
    const std::optional<address> literal = literal_address(*host);
    if (literal) {
        addresses.push_back(*literal);
    } else {
        const std::string looked_up = host->text;
        const std::uint16_t port = url.port_or_default().value_or(443);
        auto looking = context.resolver.resolve(looked_up, port);
        auto found = co_await std::move(looking);
        if (!found)
            co_return refuse("сервер " + name + " не найден: " + found.error().message);
        addresses = std::move(found).value();
    }
    std::optional<address> first_public;
    bool any_internal = false;
    // The whole list is examined, not just up to the first public address, because a single
    // internal one is enough to refuse the host. With one public and one internal address,
    // first_public is set and any_internal is true, so the second refusal below applies.
    for (const address& candidate : addresses) {
        if (context.policy.is_internal(candidate))
            any_internal = true;
        else if (!first_public)
            first_public = candidate;
    }
    if (!first_public)
        co_return refuse(name
                         + " — адрес во внутренней сети; такие страницы агент не открывает (для своих серверов — curl "
                           "через Bash)");
    if (any_internal)
        co_return refuse(name + " указывает и на внутреннюю сеть — не открываю");
    // An IP address in the URL needs no pinning: libcurl connects to it as written.
    co_return literal ? std::optional<address>() : first_public;
}

// The page that answered, with its head and body.
struct Page {
    Url url;
    long status = 0;
    std::string content_type;
    std::string body;
};

// Follows the redirects of `start` and reads the final answer's body.
asio::awaitable<std::variant<Page, Refusal>> fetch(const WebFetchContext& context, Url start)
{
    auto executor = co_await asio::this_coro::executor;
    Url url = std::move(start);
    // Counts requests from zero, so with a limit of five the first request and five redirects are
    // sent, and a sixth redirect is refused before its host is looked up.
    for (int requests = 0;; ++requests) {
        if (requests > web_fetch_max_redirects)
            co_return refuse("слишком много перенаправлений");
        // Runs on every pass, since a redirect may name a different host or one that resolves
        // differently.
        auto checking = check_host(context, url);
        auto checked = co_await std::move(checking);
        if (auto* refusal = std::get_if<Refusal>(&checked))
            co_return std::move(*refusal);
        // Empty means the URL itself holds the checked address; otherwise the connection is tied
        // to this one.
        const std::optional<address> pinned = std::get<0>(checked);

        auto exchange = start_hop(url, pinned, context.limit, executor);
        if (!exchange)
            co_return refuse(exchange.error().message);
        // The first event decides the hop: a failure, or the response head. Anything else is
        // refused.
        http::BodyEvent first = co_await exchange->next();
        if (auto* failure = std::get_if<http::Failure>(&first)) {
            // Cancellation is told apart from a network failure, so a stopped run is not reported
            // as a broken site.
            if (failure->cancelled)
                co_return refuse(stopped_text);
            co_return refuse("не удалось открыть " + url.href() + ": " + failure_cause(*failure, context.limit));
        }
        auto* head = std::get_if<http::ResponseHead>(&first);
        if (!head)
            co_return refuse("не удалось открыть " + url.href() + ": ответ без заголовка");

        if (head->status >= 300 && head->status <= 399) {
            // The redirect's own body is never read: dropping the exchange closes the connection.
            exchange->cancel();
            const std::string* location = head->find("location");
            std::optional<Url> next;
            // A missing location, one with bytes outside visible ASCII, and one that does not
            // parse all leave next empty and end in the same refusal.
            if (location && is_header_text(*location)) {
                // Parsing against the current URL resolves relative targets: "/b" stays on the
                // host of the hop that sent it, which after earlier redirects may differ from the
                // starting host.
                if (auto parsed = Url::parse(*location, url))
                    next = std::move(parsed).value();
            }
            if (!next)
                co_return refuse("перенаправление без адреса (" + http::status_text(head->status) + ")");
            if (!is_web_scheme(*next))
                co_return refuse("перенаправление не на http(s)");
            // The new URL replaces the current one only after its scheme is accepted; the next
            // pass then checks its host.
            url = std::move(*next);
            continue;
        }

        // The page keeps the URL of the last hop, so the result names the address that really
        // answered, not the one asked for.
        Page page{.url = url, .status = head->status};
        // Lower case lets the later type checks compare plain substrings. An absent or unreadable
        // header leaves the type empty, which counts as text.
        if (const std::string* type = head->find("content-type"); type && is_header_text(*type))
            page.content_type = text::ascii_lower(*type);
        for (bool ended = false; !ended;) {
            // One wait may deliver several events; they are handled in order, and those after the
            // end of the body or past the limit are ignored.
            std::vector<http::BodyEvent> batch = co_await exchange->next_batch();
            for (http::BodyEvent& event : batch) {
                if (auto* chunk = std::get_if<std::string>(&event)) {
                    page.body += *chunk;
                    // The test comes after the append, so the body may exceed the limit by part of
                    // a chunk. A body of exactly 2,097,152 bytes reads on; one more byte ends it.
                    // This is not an error: the part already read is used.
                    ended = page.body.size() > web_fetch_body_limit_bytes;
                } else if (std::holds_alternative<http::BodyEnd>(event)) {
                    ended = true;
                } else if (auto* failure = std::get_if<http::Failure>(&event)) {
                    // A failure in mid-body discards what has arrived, so a page broken off by the
                    // network is never passed on as a complete one.
                    if (failure->cancelled)
                        co_return refuse(stopped_text);
                    co_return refuse("страница оборвалась: " + failure_cause(*failure, context.limit));
                }
                if (ended)
                    break;
            }
        }
        // A body over the limit stops here: its connection closes, and the rest never comes.
        exchange->cancel();
        co_return std::move(page);
    }
}

bool is_html(const std::string& content_type, std::string_view body)
{
    if (content_type.find("html") != std::string::npos)
        return true;
    // A body that starts with "<" after leading whitespace is converted as HTML even when its type
    // says otherwise, for example text/plain or XML. JSON is the exception and stays as it is.
    return content_type.find("json") == std::string::npos && text::trim_start(body).starts_with('<');
}

bool is_plain_text(const std::string& content_type)
{
    // Asked only after the HTML test has failed. The substring tests also accept compound types
    // such as application/ld+json.
    return content_type.empty() || content_type.starts_with("text/") || content_type.find("json") != std::string::npos
        || content_type.find("xml") != std::string::npos || content_type.find("javascript") != std::string::npos;
}

ToolOutcome page_outcome(Page page)
{
    const std::string href = page.url.href();
    // Only 2xx answers give text. For others the body is ignored, and the outcome carries the
    // status and the URL.
    if (page.status < 200 || page.status > 299)
        return ToolOutcome::error("сервер ответил " + http::status_text(page.status),
                                  Json{{"status", page.status}, {"url", href}});
    // Invalid bytes are repaired first, because the conversion, counting and cutting below work on
    // this text.
    std::string text = text::to_valid_utf8(page.body);
    page.body = std::string();
    if (is_html(page.content_type, text))
        text = html_to_text(std::move(text));
    else if (!is_plain_text(page.content_type))
        return ToolOutcome::error("это не текст (" + page.content_type + ") — скачайте файл командой и прочитайте его");
    // Counted before the cut, so the metadata reports the full length: a text of 60,001 characters
    // loses one, gets the marker and still reports 60,001.
    const std::size_t chars = text::char_count(text);
    std::string result = href + "\n\n" + std::string(text::take_chars(text, web_fetch_text_limit_chars));
    if (chars > web_fetch_text_limit_chars)
        result += "\n… [страница обрезана]";
    return ToolOutcome::ok(std::move(result), Json{{"chars", chars}, {"status", page.status}, {"url", href}});
}

asio::awaitable<ToolOutcome> web_fetch_arm(const ToolCallContext& call_context, const ToolCall& call)
{
    // Name look-ups wait for the network, so they run on the blocking pool; only a handler
    // driven outside a run (no runtime) looks up on its own executor.
    Runtime* runtime = tool_runtime(call_context);
    SystemResolver resolver(runtime != nullptr ? runtime->blocking_executor()
                                               : asio::any_io_executor(co_await asio::this_coro::executor));
    const InternalRangesPolicy policy;
    // The context holds references to the two locals above. They live in this coroutine's frame,
    // so the fetch must be awaited here and not handed back to the caller unfinished.
    const WebFetchContext context{resolver, policy, Timing::defaults().web_fetch_limit};
    auto fetching = web_fetch(context, call.input);
    co_return co_await std::move(fetching);
}

}  // namespace

asio::awaitable<ToolOutcome> web_fetch(const WebFetchContext& context, const Json& input)
{
    auto given = input_str(input, "url");
    if (!given)
        co_return ToolOutcome::error(given.error().message);
    // Surrounding whitespace is removed first. No base URL is given, so a relative link does not
    // pass.
    auto parsed = Url::parse(text::trim(*given));
    if (!parsed || !is_web_scheme(*parsed))
        co_return ToolOutcome::error("нужна ссылка http(s)://…");
    // Needs a starting value because it is assigned inside the try block and read after it; this
    // empty refusal is never returned.
    std::variant<Page, Refusal> fetched = Refusal{};
    try {
        auto fetching = fetch(context, std::move(parsed).value());
        fetched = co_await std::move(fetching);
    } catch (const boost::system::system_error& ex) {
        // A name look-up whose wait the run's stop cancelled.
        if (ex.code() != asio::error::operation_aborted)
            throw;
        co_return ToolOutcome::error(stopped_text);
    }
    if (auto* refusal = std::get_if<Refusal>(&fetched))
        co_return std::move(refusal->outcome);
    co_return page_outcome(std::move(std::get<Page>(fetched)));
}

void register_web_fetch_arm()
{
    // Connects the arm to its tool name; until this has run, the executor has no such arm from
    // here.
    register_tool_arm(arm_web_fetch, web_fetch_arm);
}

}  // namespace kavra::agent::web
