/*
 * Percent-encodes and decodes bytes, builds form-encoded text and repairs UTF-8. One 256-entry
 * table, computed at compile time, holds the membership of every encode set, and both the
 * membership test and the encoder read it. Form encoding repairs its input first and then sends it
 * byte by byte through that encoder, so a multi-byte character comes out as one %XX per byte. No
 * function keeps mutable state between calls.
 */
#include "core/url_encoding.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace kavra {
namespace {

constexpr std::uint8_t bit(PercentEncodeSet set)
{
    // The eight sets use up the eight bits. A ninth enumerator would be shifted out and cut to 0
    // by the cast, so no byte would ever belong to it.
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(set));
}

// One byte per possible input byte; bit n says whether set n encodes it. The sets nest,
// so a byte added to a set is added to every set built on it as well.
constexpr std::array<std::uint8_t, 256> make_set_table()
{
    std::array<std::uint8_t, 256> table{};
    auto add = [&table](std::string_view bytes, std::uint8_t sets) {
        for (char c : bytes)
            table[static_cast<unsigned char>(c)] |= sets;
    };
    // Each mask takes in the masks of the sets built on it, so a byte is added once, at the
    // narrowest set that holds it. "#" added with query gets six bits, all but c0_control and
    // fragment.
    const std::uint8_t form = bit(PercentEncodeSet::form_urlencoded);
    const std::uint8_t component = form | bit(PercentEncodeSet::component);
    const std::uint8_t userinfo = component | bit(PercentEncodeSet::userinfo);
    const std::uint8_t path = userinfo | bit(PercentEncodeSet::path);
    const std::uint8_t query = path | bit(PercentEncodeSet::query) | bit(PercentEncodeSet::special_query);
    const std::uint8_t fragment = bit(PercentEncodeSet::fragment);
    const std::uint8_t all = 0xFF;

    for (unsigned b = 0; b < 0x20; ++b)
        table[b] = all;
    for (unsigned b = 0x7F; b < 0x100; ++b)
        table[b] = all;
    add(" \"<>", query | fragment);
    add("`", path | fragment);
    add("#", query);
    // "'" breaks the nesting: special_query encodes it, but path, userinfo and component leave it
    // literal.
    add("'", bit(PercentEncodeSet::special_query) | form);
    // "^" stays literal in paths, as the URL parsers of browsers and Node write it.
    add("?{}", path);
    add("/:;=@[\\]^|", userinfo);
    // "%" enters at component. The narrower sets therefore leave an existing "%41" alone, while
    // component and form_urlencoded turn it into "%2541".
    add("$%&+,", component);
    add("!()~", form);
    return table;
}

constexpr std::array<std::uint8_t, 256> set_table = make_set_table();

constexpr char hex_upper[] = "0123456789ABCDEF";

}  // namespace

bool in_percent_encode_set(unsigned char byte, PercentEncodeSet set)
{
    return (set_table[byte] & bit(set)) != 0;
}

void append_percent_encoded(std::string& out, std::string_view bytes, PercentEncodeSet set)
{
    const std::uint8_t mask = bit(set);
    for (char c : bytes) {
        // A plain char may be signed, and bytes from 0x80 up would then give a negative index.
        auto b = static_cast<unsigned char>(c);
        if (set_table[b] & mask) {
            out += '%';
            out += hex_upper[b >> 4];
            out += hex_upper[b & 0x0F];
        } else {
            out += c;
        }
    }
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound makes sure both digits exist, so a "%4" at the end stays as it is. Decoding is
        // a single pass: "%2541" gives "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string form_urlencode(std::string_view text)
{
    std::string valid = to_well_formed_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        // The space must be caught before the encoder, whose form set would write it as %20. A
        // literal "+" becomes %2B and so stays distinct from an encoded space.
        if (c == ' ') {
            out += '+';
        } else {
            append_percent_encoded(out, std::string_view(&c, 1), PercentEncodeSet::form_urlencoded);
        }
    }
    return out;
}

std::string to_well_formed_utf8(std::string_view text)
{
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii)
        return std::string(text);

    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A well-formed sequence is at most 4 bytes long, so a window of 4 is enough for
        // U8_NEXT, which steps over the maximal ill-formed subpart and reports it as negative.
        const auto window = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - pos));
        // U8_NEXT moves this offset relative to the window, not to the whole text, so a 32-bit
        // count suffices for text of any length.
        std::int32_t step = 0;
        UChar32 cp = 0;
        U8_NEXT(bytes + pos, step, window, cp);
        if (cp < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.data() + pos, static_cast<std::size_t>(step));
        // The step is at least one byte even for ill-formed input, so the loop ends. The bytes C3
        // 28 give U+FFFD and then "(".
        pos += static_cast<std::size_t>(step);
    }
    return out;
}

}  // namespace kavra
