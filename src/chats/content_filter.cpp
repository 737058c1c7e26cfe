#include "chats/content_filter.hpp"

#include <unicode/ucasemap.h>

#include <climits>
#include <utility>

#include "core/text.hpp"
#include "core/url_encoding.hpp"

namespace kavra::chats {

namespace {

// The four hex digits of a \u escape at `at` (pointing at the backslash), or -1.
long escaped_unit(std::string_view text, std::size_t at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    long unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        int digit = hex_digit_value(text[i]);
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// Replaces the escapes of JSON strings by the characters they stand for, the way the JSON
// reader does; an escape the reader would refuse only spoils a line that cannot match anyway.
void decode_escapes(std::string_view in, std::string& out)
{
    out.clear();
    out.reserve(in.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t slash = in.find('\\', pos);
        if (slash == std::string_view::npos || slash + 1 >= in.size()) {
            out.append(in.substr(pos));
            return;
        }
        out.append(in.substr(pos, slash - pos));
        char kind = in[slash + 1];
        pos = slash + 2;
        switch (kind) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            long unit = escaped_unit(in, slash);
            if (unit < 0) {
                out += "\\u";
                break;
            }
            pos = slash + 6;
            char32_t value = static_cast<char32_t>(unit);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                long low = escaped_unit(in, pos);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    value = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                    pos += 6;
                }
            }
            text::append_utf8(out, value);
            break;
        }
        default:
            // \" \\ \/ stand for themselves; anything else is not JSON.
            out += kind;
        }
    }
}

}  // namespace

struct ContentFilter::CaseMap {
    UCaseMap* map = nullptr;
    ~CaseMap()
    {
        if (map)
            ucasemap_close(map);
    }
};

ContentFilter::ContentFilter(std::string lowered_needle)
    : needle_(std::move(lowered_needle))
    , case_map_(std::make_unique<CaseMap>())
{
    // The root locale, as the text module's full lower-casing uses.
    UErrorCode status = U_ZERO_ERROR;
    case_map_->map = ucasemap_open("", 0, &status);
    if (U_FAILURE(status))
        case_map_->map = nullptr;
}

ContentFilter::~ContentFilter() = default;

bool ContentFilter::may_match(std::string_view file_bytes)
{
    if (!case_map_->map || file_bytes.size() > static_cast<std::size_t>(INT_MAX / 4))
        return true;
    std::string repaired;
    if (!text::is_valid_utf8(file_bytes)) {
        repaired = text::to_valid_utf8(file_bytes);
        file_bytes = repaired;
    }
    std::string_view plain = file_bytes;
    if (plain.find('\\') != std::string_view::npos) {
        decode_escapes(plain, decoded_);
        plain = decoded_;
    }
    // Lower-casing rarely grows text by more than half (İ becomes i and a combining dot).
    lowered_.resize(plain.size() + plain.size() / 2 + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = ucasemap_utf8ToLower(case_map_->map, lowered_.data(), static_cast<int32_t>(lowered_.size()),
                                              plain.data(), static_cast<int32_t>(plain.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lowered_.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status))
            return true;
        return std::string_view(lowered_.data(), static_cast<std::size_t>(length)).find(needle_) != std::string_view::npos;
    }
    return true;
}

}  // namespace kavra::chats
