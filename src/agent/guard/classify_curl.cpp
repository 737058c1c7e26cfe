#include "agent/guard/classify_families.hpp"

#include <array>

namespace kavra::guard::classify {

namespace {

constexpr std::array<std::string_view, 30> kLongWithValue = {
    "data",     "data-ascii", "data-binary", "data-raw",   "data-urlencode", "form",       "form-string", "upload-file",
    "json",     "request",    "output",      "output-dir", "header",         "user-agent", "user",        "cookie",
    "cookie-jar", "referer",  "max-time",    "connect-timeout", "retry",     "write-out",  "proxy",       "cacert",
    "cert",     "key",        "config",      "range",      "resolve",        "url"};
constexpr std::array<std::string_view, 6> kLongSending = {"form", "json", "form-string", "upload-file", "mail-rcpt",
                                                          "mail-from"};
constexpr std::string_view kShortWithValue = "ACDEHKPQUYbcemrtuwxyzFTdXo";

bool method_sends(std::string_view method)
{
    const std::string upper = ascii_upper(method);
    return upper != "GET" && upper != "HEAD" && upper != "OPTIONS";
}

}  // namespace

Reason classify_curl(const CommandView& view)
{
    const std::span<const std::string> arguments = view.arguments;
    bool sends = false;
    std::vector<std::string_view> outputs;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument.starts_with("--")) {
            std::string_view name = argument.substr(2);
            std::optional<std::string_view> value;
            const std::size_t equals = name.find('=');
            if (equals != std::string_view::npos) {
                value = name.substr(equals + 1);
                name = name.substr(0, equals);
            } else if (is_one_of(name, kLongWithValue) && i + 1 < arguments.size()) {
                value = arguments[++i];
            }
            if ((name.size() > 3 && name.starts_with("data")) || is_one_of(name, kLongSending))
                sends = true;
            else if (name == "request")
                sends = sends || !value || method_sends(*value);
            else if ((name == "output" || name == "output-dir") && value)
                outputs.push_back(*value);
            continue;
        }
        if (argument.size() < 2 || argument.front() != '-')
            continue;
        for (std::size_t pos = 1; pos < argument.size(); ++pos) {
            const char letter = argument[pos];
            if (kShortWithValue.find(letter) == std::string_view::npos)
                continue;
            std::optional<std::string_view> value;
            if (pos + 1 < argument.size())
                value = argument.substr(pos + 1);
            else if (i + 1 < arguments.size())
                value = arguments[++i];
            if (letter == 'F' || letter == 'T' || letter == 'd')
                sends = true;
            else if (letter == 'X')
                sends = sends || (value && method_sends(*value));
            else if (letter == 'o' && value)
                outputs.push_back(*value);
            break;
        }
    }
    if (sends)
        return std::string("отправка данных по сети");
    return first_write_reason(outputs, view.scan);
}

}  // namespace kavra::guard::classify
