#include "core/output_decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kavra {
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
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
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

std::size_t ascii_run_end(std::string_view bytes, std::size_t pos)
{
    // Eight bytes at a time while none has its high bit set: most output is ASCII.
    while (pos + 8 <= bytes.size()) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + pos, 8);
        if (word & 0x8080808080808080ull)
            break;
        pos += 8;
    }
    while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80)
        ++pos;
    return pos;
}

}  // namespace

std::string decode_output_chunk(OutputDecoder& decoder, std::string_view chunk)
{
    // Only an incomplete sequence carried over needs the bytes joined; usually the chunk is read
    // where it is.
    std::string joined;
    std::string_view bytes = chunk;
    if (!decoder.held.empty()) {
        joined = std::move(decoder.held);
        decoder.held.clear();
        joined.append(chunk);
        bytes = joined;
    }

    std::string text;
    std::size_t pos = 0;
    std::size_t good_from = 0;  // start of the well-formed bytes not yet copied
    while (pos < bytes.size()) {
        pos = ascii_run_end(bytes, pos);
        if (pos == bytes.size())
            break;
        const SequenceShape shape = shape_at(bytes, pos);
        if (shape.need != 0 && shape.good == shape.need) {
            pos += shape.need;
            continue;
        }
        if (text.empty())
            text.reserve(bytes.size() + 2);
        text.append(bytes, good_from, pos - good_from);
        // A well-formed beginning cut off by the chunk's end is held whatever came before it:
        // an invalid byte earlier says nothing about a character the read happened to split.
        if (shape.need != 0 && pos + shape.good == bytes.size()) {
            decoder.held.assign(bytes.substr(pos));
            good_from = pos = bytes.size();
            break;
        }
        text.append(replacement);
        pos += shape.good == 0 ? 1 : shape.good;
        good_from = pos;
    }
    if (good_from == 0)
        return std::string(bytes);  // all of it well-formed: one copy
    text.append(bytes, good_from, bytes.size() - good_from);
    return text;
}

std::string finish_output(OutputDecoder& decoder)
{
    if (decoder.held.empty())
        return {};
    decoder.held.clear();
    return std::string(replacement);
}

}  // namespace kavra
