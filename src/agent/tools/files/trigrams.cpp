#include "agent/tools/files/trigrams.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kavra::agent {

namespace {

constexpr std::uint32_t fnv_offset = 2166136261u;
constexpr std::uint32_t fnv_prime = 16777619u;

std::uint32_t fnv(const char32_t* chars, std::size_t count)
{
    std::uint32_t hash = fnv_offset;
    for (std::size_t i = 0; i < count; ++i) {
        hash ^= static_cast<std::uint32_t>(chars[i]);
        hash *= fnv_prime;
    }
    return hash;
}

}  // namespace

std::size_t append_trigram_set(std::string_view input, std::vector<std::uint32_t>& out)
{
    const std::string_view trimmed = text::trim(input);
    if (trimmed.empty())
        return 0;
    // The code points of the first 2,000 characters; a small fixed buffer avoids an
    // allocation per line when a whole file is scored.
    static constexpr std::size_t limit = 2000;
    thread_local std::vector<char32_t> chars;
    chars.clear();
    for (std::size_t pos = 0; pos < trimmed.size() && chars.size() < limit;) {
        const auto c = text::decode_at(trimmed, pos);
        chars.push_back(c.value);
        pos += c.length;
    }
    const std::size_t first = out.size();
    if (chars.size() < 3) {
        out.push_back(fnv(chars.data(), chars.size()));
        return 1;
    }
    for (std::size_t i = 0; i + 3 <= chars.size(); ++i)
        out.push_back(fnv(chars.data() + i, 3));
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
