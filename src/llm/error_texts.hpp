#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kavra {
class Url;
}

// The Russian texts with which failures of model calls reach the user. Pure functions.
namespace kavra::llm {

// A request that failed before an HTTP status arrived, as the HTTP layer classes it. A
// connection set-up that timed out sets both flags. `cause` is the HTTP layer's English text
// for the innermost cause ("Connection refused").
struct TransportFailure {
    bool timeout = false;
    bool connect = false;
    std::string cause;
};

// "{host} не ответил вовремя", "нет связи с {host} ({cause})" (with a hint to start the model
// program for a local host) or "ошибка связи с {host}: {cause}". The host carries a port that
// is not the scheme's default.
std::string network_error_text(const Url& url, const TransportFailure& failure);

// A refused request: its status and the provider's own explanation, when it gave one.
struct ProviderError {
    int status = 0;
    std::optional<std::string> detail;
};

// Finds the detail of an error body: a JSON body's "/error/message", "error", "message" or
// "detail" (an array stands for its first element); a text body collapsed; nothing for an
// HTML page or an empty body. At most 300 characters; the key (trimmed, 6 bytes or more) is
// replaced by "***".
ProviderError provider_error_text(int status, std::string_view body, const std::optional<std::string>& key);

// "Провайдер ответил ошибкой {status}: {detail or the status's phrase}".
std::string status_text(const ProviderError& error);

// The message of an error value inside an answer: a string, an object's string "message", or
// the compact JSON text; trimmed and cut to 300 characters.
std::string error_message_of(const Json& value);

// The message of the error that an answer or an error body reports in its member "error" (of
// the whole value when it has none), as `error_message_of` reads it; except that an error given
// only as a name or a flag ("Not Found", true, 404) beside a "message" or "detail" text gives
// that text, after the name when the name is text that the message does not already hold.
std::string reported_error_message(const Json& holder);

// The text of an answer whose task ended with an exception: "ответ прервался: {what}".
std::string ended_abnormally_text(std::exception_ptr failure);

// The first character upper-cased with the full mapping ("ß" gives "SS").
std::string capitalize_first(std::string_view text);

// The first `count` characters plus "…" when the text is longer; the text itself otherwise.
std::string truncate_chars(std::string_view text, std::size_t count);

// True when the text, without leading white space, is empty or begins with "<".
bool looks_like_html(std::string_view text);

// Replaces every occurrence of the trimmed key in `message` by "***" when the trimmed key has
// 6 bytes or more; shorter keys would mask ordinary words.
void mask_key(std::string& message, const std::optional<std::string>& key);

}  // namespace kavra::llm
