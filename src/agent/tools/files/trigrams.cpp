#include "agent/tools/files/trigrams.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kavra::agent {

namespace {

// One character at `pos`, with ASCII taken directly (nearly every byte of source text).
inline text::Utf8Char char_at(std::string_view input, std::size_t pos)
{
    const auto byte = static_cast<unsigned char>(input[pos]);
    if (byte < 0x80)
        return text::Utf8Char{byte, 1, true};
    return text::decode_at(input, pos);
}

bool white(char32_t c)
{
    if (c < 0x80)
        return c == U' ' || (c >= 9 && c <= 13);
    return text::is_white_space(c);
}

}  // namespace

std::size_t append_trigram_set(std::string_view input, std::vector<std::uint32_t>& out)
{
    // Trimming and the 2,000-character window in one pass: leading white space is skipped,
    // at most 2,000 characters are decoded, and trailing white space is dropped when the rest
    // of the line holds nothing else.
    static constexpr std::size_t limit = 2000;
    thread_local std::vector<char32_t> chars;
    chars.clear();
    std::size_t pos = 0;
    while (pos < input.size()) {
        const auto c = char_at(input, pos);
        if (!c.valid || !white(c.value))
            break;
        pos += c.length;
    }
    std::size_t kept = 0;  // characters up to the last one that is not white space
    while (pos < input.size() && chars.size() < limit) {
        const auto c = char_at(input, pos);
        chars.push_back(c.value);
        if (!c.valid || !white(c.value))
            kept = chars.size();
        pos += c.length;
    }
    if (kept < chars.size()) {
        bool rest_blank = true;
        while (pos < input.size() && rest_blank) {
            const auto c = char_at(input, pos);
            rest_blank = c.valid && white(c.value);
            pos += c.length;
        }
        if (rest_blank)
            chars.resize(kept);
    }
    if (chars.empty())
        return 0;
    const std::size_t first = out.size();
    if (chars.size() < 3) {
        out.push_back(trigram_hash(chars.data(), chars.size()));
        return 1;
    }
    for (std::size_t i = 0; i + 3 <= chars.size(); ++i)
        out.push_back(trigram_hash(chars.data() + i, 3));
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    const auto last = std::unique(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    out.erase(last, out.end());
    return out.size() - first;
}

std::vector<std::uint32_t> trigram_set(std::string_view text)
{
    std::vector<std::uint32_t> out;
    append_trigram_set(text, out);
    return out;
}

double trigram_similarity(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, bool containment)
{
    if (a.empty() && b.empty())
        return 1.0;
    if (a.empty() || b.empty())
        return 0.0;
    std::size_t common = 0;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            ++common;
            ++i;
            ++j;
        }
    }
    const double dice = 2.0 * static_cast<double>(common) / static_cast<double>(a.size() + b.size());
    if (!containment)
        return dice;
    return std::max(dice, 0.85 * static_cast<double>(common) / static_cast<double>(b.size()));
}

}  // namespace kavra::agent
