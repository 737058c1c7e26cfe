/*
 * Turns raw output bytes into valid UTF-8, chunk by chunk. decode_output_chunk puts the bytes held
 * from the last call before the new chunk, copies ASCII runs and the whole sequences that shape_at
 * recognises, and writes U+FFFD for malformed ones. A sequence left unfinished at the end is held
 * for the next call, unless this call has already met malformed bytes. The chunks of one stream
 * must therefore go through one decoder, in order.
 */
#include "agent/tools/shell/output_decoder.hpp"

#include <cstddef>

namespace kavra::agent::shell {
namespace {

// How a sequence starting at `pos` reads: `need` is the length its lead byte asks for (0 for a
// byte that cannot lead), `good` how many of its bytes, from the lead on, are well-formed.
struct SequenceShape {
    std::size_t need = 0;
    std::size_t good = 0;
};

SequenceShape shape_at(std::string_view bytes, std::size_t pos)
{
    const auto b0 = static_cast<unsigned char>(bytes[pos]);
    if (b0 < 0x80)
        return {1, 1};
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t need = 0;
    // C0, C1, F5 and above, and stray continuation bytes match no branch and so cannot lead.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        // Only the second byte has a narrowed range: it shuts out overlong forms after E0 and F0,
        // surrogates after ED, and values above U+10FFFF after F4. ED A0 80 thus gives {3, 1}.
        if (b0 == 0xE0)
            low = 0xA0;
        if (b0 == 0xED)
            high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0)
            low = 0x90;
        if (b0 == 0xF4)
            high = 0x8F;
    } else {
        return {0, 0};
    }
    std::size_t good = 1;
    while (good < need && pos + good < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[pos + good]);
        const unsigned char lo = good == 1 ? low : 0x80;
        const unsigned char hi = good == 1 ? high : 0xBF;
        if (b < lo || b > hi)
            break;
        ++good;
    }
    return {need, good};
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

}  // namespace

std::string decode_output_chunk(OutputDecoder& decoder, std::string_view chunk)
{
    std::string bytes = std::move(decoder.held);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    decoder.held.clear();
    bytes.append(chunk);

    std::string text;
    text.reserve(bytes.size());
    bool saw_invalid = false;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Most output is ASCII: copy a run of it at once.
        const std::size_t run_start = pos;
        while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80)
            ++pos;
        text.append(bytes, run_start, pos - run_start);
        if (pos == bytes.size())
            break;
        const SequenceShape shape = shape_at(bytes, pos);
        if (shape.need != 0 && shape.good == shape.need) {
            text.append(bytes, pos, shape.need);
            pos += shape.need;
            continue;
        }
        // A chunk ending in E2 82 has shape {3, 2} and is held; if the next one starts with AC,
        // the three bytes come out as one character.
        if (shape.need != 0 && pos + shape.good == bytes.size() && !saw_invalid) {
            decoder.held.assign(bytes, pos, std::string::npos);
            break;
        }
        saw_invalid = true;
        text.append(replacement);
        // The well-formed start of a broken sequence is replaced as a whole, and the byte that
        // broke it is read again: E2 82 41 gives one U+FFFD, then "A".
        pos += shape.good == 0 ? 1 : shape.good;
    }
    return text;
}

std::string crlf_to_lf(std::string text, bool remote)
{
    if (!remote || text.find('\r') == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a \r directly before a \n goes, so "a\r\r\nb" becomes "a\r\nb".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace kavra::agent::shell
