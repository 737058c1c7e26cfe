#include "host/js_literal.hpp"

#include <cstdio>

#include "core/url_encoding.hpp"

namespace kavra::host {

std::string js_string_literal_of_json(std::string_view json_text)
{
    // The script is handed to the web view as UTF-8 text: an ill-formed byte would make the
    // whole script fail, so it becomes U+FFFD first, as the JSON writer does.
    std::string text = to_well_formed_utf8(json_text);
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == '<' || c == 0x7f) {
            char esc[7];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
                   && (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            // U+2028 and U+2029 end a line in older script parsers, inside a string too.
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace kavra::host
