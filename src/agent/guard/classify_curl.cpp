/*
 * Reads a curl command line the way curl splits it and gives a reason when it sends data or writes
 * to a guarded place. One pass over the arguments sets `sends` and gathers output targets. Sending
 * is answered first; otherwise the targets go in order to output_target_reason, and the first
 * reason wins.
 */
#include "agent/guard/classify_families.hpp"

#include <array>

#include "agent/guard/shell_paths.hpp"

namespace kavra::guard::classify {

namespace {

// Names whose value may be the next argument. An option that takes a value but is absent here
// would have that value read as an argument of its own.
constexpr std::array<std::string_view, 38> kLongWithValue = {
    "data",     "data-ascii", "data-binary", "data-raw",   "data-urlencode", "form",       "form-string", "upload-file",
    "json",     "request",    "output",      "output-dir", "header",         "user-agent", "user",        "cookie",
    "cookie-jar", "referer",  "max-time",    "connect-timeout", "retry",     "write-out",  "proxy",       "cacert",
    "cert",     "key",        "config",      "range",      "resolve",        "url",        "dump-header", "trace",
    "trace-ascii", "stderr",  "libcurl",     "etag-save",  "hsts",           "alt-svc"};
// Long options whose value names a file or folder curl writes: the body, the headers, the
// cookies, traces, its own error output, the generated program and the caches it updates.
constexpr std::array<std::string_view, 11> kLongOutputs = {
    "output", "output-dir", "dump-header", "cookie-jar", "trace", "trace-ascii", "stderr", "libcurl", "etag-save",
    "hsts", "alt-svc"};
// Short options of the same kind: -o the body, -D the headers, -c the cookies.
constexpr std::string_view kShortOutputs = "oDc";
// The `data` options are not listed because classify_curl matches them by prefix.
constexpr std::array<std::string_view, 6> kLongSending = {"form", "json", "form-string", "upload-file", "mail-rcpt",
                                                          "mail-from"};
// Letters that take a value. The first one met in a cluster ends it, since whatever follows
// belongs to the value.
constexpr std::string_view kShortWithValue = "ACDEHKPQUYbcemrtuwxyzFTdXo";

// Compared in upper case, so `get` counts as GET. A method outside these three, custom ones
// included, counts as sending.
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
            // Handles the joined form: `--output=a.txt` becomes the name `output` and the value
            // `a.txt`, and the next argument is left alone.
            const std::size_t equals = name.find('=');
            if (equals != std::string_view::npos) {
                value = name.substr(equals + 1);
                name = name.substr(0, equals);
            } else if (is_one_of(name, kLongWithValue) && i + 1 < arguments.size()) {
                // Advancing `i` keeps the value from being read as an option: in `--user-agent
                // --json` the second word is just text.
                value = arguments[++i];
            }
            if ((name.size() > 3 && name.starts_with("data")) || is_one_of(name, kLongSending))
                sends = true;
            else if (name == "request")
                sends = sends || !value || method_sends(*value);
            else if (is_one_of(name, kLongOutputs) && value)
                outputs.push_back(*value);
            continue;
        }
        // Skips URLs and a lone `-`, which holds no option letter.
        if (argument.size() < 2 || argument.front() != '-')
            continue;
        // Walks a cluster such as `-sSo page.html`: `s` and `S` take no value and are passed over,
        // then `o` is the last letter, so its value is the next argument. In `-XPOST` the value is
        // the rest of the same argument, `POST`.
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
            else if (kShortOutputs.find(letter) != std::string_view::npos && value)
                outputs.push_back(*value);
            break;
        }
    }
    if (sends)
        return std::string("отправка данных по сети");
    // A file curl writes asks as a redirection to it would: into a secrets file, outside the
    // project, into the repository's own folder.
    for (std::string_view output : outputs)
        if (auto reason = output_target_reason(output, view.scan))
            return reason;
    return std::nullopt;
}

}  // namespace kavra::guard::classify
