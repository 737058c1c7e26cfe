#include "core/sse_decoder.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kavra {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr std::size_t kMebibyte = std::size_t{1024} * 1024;

// One UTF-8 sequence at a non-ASCII byte: how many bytes it takes and whether it is well
// formed. ICU's U8_NEXT stops after the maximal subpart of an ill-formed sequence, so an
// ill-formed step is exactly the bytes that one U+FFFD replaces.
struct Utf8Step {
    std::size_t length;
    bool well_formed;
};

Utf8Step next_sequence(std::string_view text, std::size_t at)
{
    // A sequence has at most four bytes; a short window also keeps ICU's int32 offsets safe
    // for blocks of any size.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + at);
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - at, 4));
    std::int32_t next = 0;
    UChar32 code_point = 0;
    U8_NEXT(bytes, next, length, code_point);
    return Utf8Step{static_cast<std::size_t>(next), code_point >= 0};
}

// How many bytes from the front of the text are ASCII. Event streams are mostly ASCII JSON,
// and this check runs over every byte of every block, so it looks at 32 bytes per step (four
// words OR-ed together, which the compiler turns into vector code) instead of one.
std::size_t ascii_prefix(std::string_view text)
{
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    const char* bytes = text.data();
    const std::size_t size = text.size();
    std::size_t at = 0;
    while (size - at >= 32) {
        std::uint64_t words[4];
        std::memcpy(words, bytes + at, sizeof words);
        if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0)
            break;
        at += 32;
    }
    while (size - at >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + at, sizeof word);
        if ((word & kHighBits) != 0)
            break;
        at += 8;
    }
    while (at < size && static_cast<unsigned char>(bytes[at]) < 0x80)
        ++at;
    return at;
}

// The text with each maximal ill-formed subpart replaced by U+FFFD, or nothing when the text
// is already valid (the common case, which then needs no copy).
std::optional<std::string> replace_invalid_utf8(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        at += ascii_prefix(text.substr(at));
        if (at == text.size())
            break;
        const Utf8Step step = next_sequence(text, at);
        if (!step.well_formed)
            break;
        at += step.length;
    }
    if (at == text.size())
        return std::nullopt;

    std::string fixed;
    fixed.reserve(text.size() + 16);
    fixed.append(text.substr(0, at));
    while (at < text.size()) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            fixed.push_back(text[at]);
            ++at;
            continue;
        }
        const Utf8Step step = next_sequence(text, at);
        if (step.well_formed)
            fixed.append(text.substr(at, step.length));
        else
            fixed.append(kReplacementCharacter);
        at += step.length;
    }
    return fixed;
}

Error block_too_long(std::size_t cap_bytes)
{
    // Callers pick whole mebibytes; a smaller test cap is named in bytes rather than as "0 МБ".
    std::string limit = cap_bytes >= kMebibyte && cap_bytes % kMebibyte == 0
        ? std::to_string(cap_bytes / kMebibyte) + " МБ"
        : std::to_string(cap_bytes) + " байт";
    return Error{ErrorCode::failed,
                 "слишком длинное событие потока (больше " + limit + ")",
                 "event-stream block exceeds " + std::to_string(cap_bytes) + " bytes"};
}

}  // namespace

SseDecoder::SseDecoder(std::size_t block_cap_bytes)
    : block_cap_bytes_(block_cap_bytes)
{
}

SseDecoded SseDecoder::push(std::string_view chunk)
{
    if (over_cap_)
        return fail({});
    buffer_.append(chunk);

    const char* bytes = buffer_.data();
    const std::size_t size = buffer_.size();
    std::size_t block_start = 0;
    std::size_t scan = scan_;
    std::vector<SseEvent> events;

    while (true) {
        const void* found = scan < size ? std::memchr(bytes + scan, '\n', size - scan) : nullptr;
        if (found == nullptr) {
            scan = size;
            break;
        }
        const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - bytes);
        // A LF (or LF CR) at the very end could still start a block end: the next chunk decides,
        // and only these one or two bytes are looked at again.
        if (lf + 1 == size) {
            scan = lf;
            break;
        }
        std::size_t next_block = 0;
        if (bytes[lf + 1] == '\n') {
            next_block = lf + 2;
        } else if (bytes[lf + 1] == '\r') {
            if (lf + 2 == size) {
                scan = lf;
                break;
            }
            if (bytes[lf + 2] != '\n') {
                scan = lf + 1;
                continue;
            }
            next_block = lf + 3;
        } else {
            scan = lf + 1;
            continue;
        }

        if (lf - block_start > block_cap_bytes_)
            return fail(std::move(events));
        if (auto event = parse_sse_event(std::string_view(bytes + block_start, lf - block_start)))
            events.push_back(std::move(*event));
        block_start = next_block;
        scan = next_block;
    }

    // The bytes searched so far surely belong to the unfinished block; checking them (and not
    // a pending LF) makes the error independent of where the chunks were cut.
    if (scan - block_start > block_cap_bytes_)
        return fail(std::move(events));

    buffer_.erase(0, block_start);
    scan_ = scan - block_start;
    return SseDecoded{std::move(events), std::nullopt};
}

std::optional<SseEvent> SseDecoder::finish()
{
    std::string rest = std::exchange(buffer_, std::string{});
    scan_ = 0;
    if (over_cap_)
        return std::nullopt;
    return parse_sse_event(rest);
}

SseDecoded SseDecoder::fail(std::vector<SseEvent> events)
{
    over_cap_ = true;
    // Release the oversized block at once: the reader may keep the decoder until it unwinds.
    std::string().swap(buffer_);
    scan_ = 0;
    return SseDecoded{std::move(events), block_too_long(block_cap_bytes_)};
}

std::optional<SseEvent> parse_sse_event(std::string_view block)
{
    // Invalid UTF-8 never reaches LF, CR or ":" (continuation bytes are all above 0x7F), so
    // replacing it first leaves the line structure as it is.
    const std::optional<std::string> fixed = replace_invalid_utf8(block);
    const std::string_view text = fixed ? std::string_view(*fixed) : block;

    std::optional<std::string> event;
    std::optional<std::string> id;
    std::string data;
    bool has_data = false;

    std::size_t line_start = 0;
    while (line_start <= text.size()) {
        std::size_t line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos)
            line_end = text.size();
        std::string_view line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;

        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == ':')
            continue;

        std::string_view name = line;
        std::string_view value;
        if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            name = line.substr(0, colon);
            value = line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
        }

        if (name == "event") {
            event = std::string(value);
        } else if (name == "id") {
            if (value.find('\0') == std::string_view::npos)
                id = std::string(value);
        } else if (name == "data") {
            // The data can never outgrow the rest of the block: one allocation, no regrowth
            // copies for a huge block.
            if (!has_data)
                data.reserve(text.size() - static_cast<std::size_t>(line.data() - text.data()));
            if (has_data)
                data.push_back('\n');
            data.append(value);
            has_data = true;
        }
    }

    if (!has_data)
        return std::nullopt;
    return SseEvent{std::move(event), std::move(data), std::move(id)};
}

}  // namespace kavra
