/*
 * Turns transport failures, refused requests and error values inside answers into the text shown
 * to the user. For a refused request, provider_error_text extracts a detail from the body, and
 * status_text puts the status before that detail or a stock phrase. Errors inside answers go
 * through reported_error_message, which shares the reading of named errors with the body path.
 * Nothing here keeps state between calls.
 */
#include "llm/error_texts.hpp"

#include "core/text.hpp"
#include "core/url.hpp"
#include "llm/local_host.hpp"

namespace kavra::llm {

namespace {

// Counts characters, not bytes; the "…" that truncate_chars adds comes on top.
constexpr std::size_t kDetailChars = 300;

// Stands in when the provider gave no usable detail. 504 has its own case, so the 5xx fallback
// covers the rest of that range; a code such as 418 gets the neutral phrase.
std::string_view status_phrase(int status)
{
    switch (status) {
    case 400:
        return "неверный запрос";
    case 401:
        return "ключ не подошёл";
    case 402:
        return "закончились средства на счёте";
    case 403:
        return "нет доступа";
    case 404:
        return "не найдено — проверьте адрес API и название модели";
    case 408:
    case 504:
        return "провайдер не дождался ответа";
    case 413:
        return "запрос слишком большой";
    case 429:
        return "слишком много запросов или закончилась квота";
    default:
        return status >= 500 && status <= 599 ? "сбой на стороне провайдера" : "без пояснений";
    }
}

// An error named by a plain value ("Not Found", true, 404) and explained by a "message" or
// "detail" text beside it: servers written with web frameworks often answer so, and the name
// alone tells the user little. Nothing for other shapes.
std::optional<std::string> named_error_message(const Json& holder)
{
    if (!holder.is_object())
        return std::nullopt;
    auto error = holder.find("error");
    // An object, array or null under "error" is left to the caller's other ways of reading it.
    if (error == holder.end() || !(error->is_string() || error->is_boolean() || error->is_number()))
        return std::nullopt;
    std::string_view explanation;
    for (const char* key : {"message", "detail"}) {
        auto it = holder.find(key);
        if (it != holder.end() && it->is_string()) {
            explanation = text::trim(it->get_ref<const std::string&>());
            if (!explanation.empty())
                break;
        }
    }
    if (explanation.empty())
        return std::nullopt;
    if (error->is_string()) {
        const std::string_view name = text::trim(error->get_ref<const std::string&>());
        // With the name "Not Found", the text "No such model" becomes "Not Found: No such model",
        // but "Not Found: x" is returned as it is, without repeating the name.
        if (!name.empty() && explanation.find(name) == std::string_view::npos)
            return std::string(name) + ": " + std::string(explanation);
    }
    return std::string(explanation);
}

// The first candidate of an error body that is present, not null and not "".
const Json* detail_candidate(const Json& value)
{
    auto usable = [](const Json* v) { return v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty()); };
    auto member = [](const Json& object, const char* key) -> const Json* {
        if (!object.is_object())
            return nullptr;
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    // The nested message goes first because the loop below would otherwise return the whole
    // "error" object. For {"error":{"code":5}} there is no such message, so that object itself is
    // the result.
    if (const Json* error = member(value, "error")) {
        if (const Json* message = member(*error, "message"); usable(message))
            return message;
    }
    for (const char* key : {"error", "message", "detail"}) {
        if (const Json* v = member(value, key); usable(v))
            return v;
    }
    return nullptr;
}

}  // namespace

std::string network_error_text(const Url& url, const TransportFailure& failure)
{
    std::string host = url.host() ? url.hostname() : std::string();
    if (url.port())
        host += ":" + std::to_string(*url.port());
    // Must precede the connect test: a connection set-up that timed out has both flags and is
    // reported as a timeout.
    if (failure.timeout)
        return host + " не ответил вовремя";
    if (failure.connect) {
        std::string out = "нет связи с " + host + " (" + failure.cause + ")";
        if (is_local_host(url))
            out += " — проверьте, что программа с моделями запущена";
        return out;
    }
    return "ошибка связи с " + host + ": " + failure.cause;
}

ProviderError provider_error_text(int status, std::string_view body, const std::optional<std::string>& key)
{
    ProviderError out{status, std::nullopt};
    const std::string_view trimmed = text::trim(body);
    if (trimmed.empty())
        return out;
    // The depth-limited reader: a body nested too deep is read as plain text.
    auto parsed = parse_json(trimmed);
    if (!parsed) {
        if (!trimmed.starts_with('<'))
            out.detail = truncate_chars(text::collapse_whitespace(trimmed), kDetailChars);
    } else {
        const Json* value = &*parsed;
        // Gives `value` something to point at for an empty array; null then yields no detail.
        static const Json null_value;
        if (value->is_array())
            value = value->empty() ? &null_value : &value->front();
        if (auto named = named_error_message(*value)) {
            std::string collapsed = text::collapse_whitespace(*named);
            if (!collapsed.empty())
                out.detail = truncate_chars(collapsed, kDetailChars);
        } else if (const Json* winner = detail_candidate(*value)) {
            std::string collapsed =
                text::collapse_whitespace(winner->is_string() ? winner->get_ref<const std::string&>() : dump_compact(*winner));
            if (!collapsed.empty())
                out.detail = truncate_chars(collapsed, kDetailChars);
        }
    }
    if (out.detail)
        mask_key(*out.detail, key);
    return out;
}

// rewrite_site_error in event_sinks.cpp recognises this wording by its prefix and by the ": "
// after the status, so both must change together.
std::string status_text(const ProviderError& error)
{
    std::string out = "Провайдер ответил ошибкой " + std::to_string(error.status) + ": ";
    out += error.detail ? std::string_view(*error.detail) : status_phrase(error.status);
    return out;
}

std::string error_message_of(const Json& value)
{
    std::string message;
    const Json* member = nullptr;
    if (value.is_object()) {
        auto it = value.find("message");
        if (it != value.end() && it->is_string())
            member = &*it;
    }
    if (value.is_string())
        message = value.get<std::string>();
    else if (member)
        message = member->get<std::string>();
    else
        message = dump_compact(value);
    return truncate_chars(text::trim(message), kDetailChars);
}

std::string reported_error_message(const Json& holder)
{
    if (auto named = named_error_message(holder))
        return truncate_chars(*named, kDetailChars);
    if (holder.is_object()) {
        if (auto error = holder.find("error"); error != holder.end())
            return error_message_of(*error);
    }
    return error_message_of(holder);
}

std::string capitalize_first(std::string_view input)
{
    if (input.empty())
        return {};
    const text::Utf8Char first = text::decode_at(input, 0);
    if (!first.valid)
        return std::string(input);
    return text::to_upper(input.substr(0, first.length)) + std::string(input.substr(first.length));
}

std::string truncate_chars(std::string_view input, std::size_t count)
{
    // `head` is a prefix of `input`, so equal sizes mean nothing was cut: with a count of 3, "abc"
    // stays and "abcd" becomes "abc…".
    const std::string_view head = text::take_chars(input, count);
    if (head.size() == input.size())
        return std::string(input);
    return std::string(head) + "…";
}

bool looks_like_html(std::string_view input)
{
    const std::string_view rest = text::trim_start(input);
    return rest.empty() || rest.front() == '<';
}

void mask_key(std::string& message, const std::optional<std::string>& key)
{
    if (!key)
        return;
    const std::string_view secret = text::trim(*key);
    // Also keeps out an empty key, which would match at the same place forever in the loop below.
    if (secret.size() < 6)
        return;
    std::string out;
    std::size_t from = 0;
    // For the key "abcdef" in "x abcdef y" the match is at 2, `out` becomes "x ***" and the search
    // resumes at 8; the tail is added after the loop.
    for (std::size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, from)) {
        out.append(message, from, at - from);
        out += "***";
        from = at + secret.size();
    }
    // A match moves `from` forward by at least 6, so 0 means none was found and `message` stays as
    // it is.
    if (from == 0)
        return;
    out.append(message, from);
    message = std::move(out);
}

std::string ended_abnormally_text(std::exception_ptr failure)
{
    // Kept when the thrown object does not derive from std::exception.
    std::string what = "неизвестная ошибка";
    try {
        // `failure` must hold an exception; rethrowing a null pointer is not allowed.
        std::rethrow_exception(failure);
    } catch (const std::exception& ex) {
        what = ex.what();
    } catch (...) {
    }
    return "ответ прервался: " + what;
}

}  // namespace kavra::llm
