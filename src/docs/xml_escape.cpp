/*
 * Copies UTF-8 text byte by byte into a string, dropping control characters and replacing markup
 * characters with entities. The text must not view the output string itself, because growing that
 * string may move its storage.
 */
#include "docs/xml_escape.hpp"

namespace kavra::docs {

void append_xml_escaped(std::string& out, std::string_view text)
{
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so bytes from 0x80 up do not compare as negative and fall under 0x20.
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F)
            continue;
        // U+0080–U+009F: 0xC2 always leads a two-byte character, so its follower is never
        // taken out of another character.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        switch (byte) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        // Other bytes pass unchanged, so multi-byte characters stay whole.
        default:
            out += static_cast<char>(byte);
        }
    }
}

std::string xml_escape(std::string_view text)
{
    std::string out;
    append_xml_escaped(out, text);
    return out;
}

}  // namespace kavra::docs
