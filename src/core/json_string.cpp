#include "core/json_string.hpp"

#include <cstdint>
#include <cstring>

#include "core/text.hpp"

namespace kavra {

namespace {

// True when one of the eight bytes of `word` needs a look of its own: not ASCII, a control
// character, a quote or a backslash.
bool has_special_byte(std::uint64_t word)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    return ((word & highs) | below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'))) != 0;
}

// The length of the well-formed UTF-8 sequence at `p` (at most `left` bytes), 0 when there is
// none: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left)
{
    unsigned char lead = p[0];
    auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF)
        return left >= 2 && continuation(p[1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !continuation(p[1]) || !continuation(p[2]))
            return 0;
        if ((lead == 0xE0 && p[1] < 0xA0) || (lead == 0xED && p[1] > 0x9F))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3]))
            return 0;
        if ((lead == 0xF0 && p[1] < 0x90) || (lead == 0xF4 && p[1] > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

// The one escaping loop. Runs between characters that need escaping are copied in one piece
// each, eight plain ASCII bytes at a time. With `check`, every non-ASCII sequence is checked
// and an ill-formed one ends the pass with false, leaving `out` as it was.
bool append_escaped(std::string& out, std::string_view text, bool check)
{
    static constexpr char hex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out += '"';
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < size) {
        if (size - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            if (!has_special_byte(word)) {
                i += 8;
                continue;
            }
        }
        unsigned char b = bytes[i];
        if (b >= 0x80) {
            if (!check) {
                ++i;
                continue;
            }
            // Text in other scripts is mostly such sequences back to back.
            do {
                std::size_t length = utf8_sequence_length(bytes + i, size - i);
                if (length == 0) {
                    out.resize(start);
                    return false;
                }
                i += length;
            } while (i < size && bytes[i] >= 0x80);
            continue;
        }
        if (b >= 0x20 && b != '"' && b != '\\') {
            ++i;
            continue;
        }
        out.append(text, run, i - run);
        run = ++i;
        switch (b) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    out.append(text, run, size - run);
    out += '"';
    return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text)
{
    append_escaped(out, text, false);
}

bool append_valid_json_string(std::string& out, std::string_view text)
{
    return append_escaped(out, text, true);
}

bool append_json_string_repaired(std::string& out, std::string_view text)
{
    if (append_escaped(out, text, true))
        return true;
    append_escaped(out, text::to_valid_utf8(text), false);
    return false;
}

}  // namespace kavra
