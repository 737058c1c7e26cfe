#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// Fuzzy comparison of short texts (lines, file names) by their character trigrams.
namespace kavra::agent {

// The trigram hashes of a text: the text is trimmed (Unicode White_Space) and only its first
// 2,000 characters count; an empty text gives the empty set, a text of 1 or 2 characters one
// hash over all of them, a longer one the hash of every run of 3 consecutive characters. The
// hash is FNV-1a over whole code points. Sorted ascending, without duplicates.
std::vector<std::uint32_t> trigram_set(std::string_view text);

// Appends the trigram set of `text` to `out` and returns how many values it added; lets a
// caller keep many sets in one buffer.
std::size_t append_trigram_set(std::string_view text, std::vector<std::uint32_t>& out);

// The hash of one trigram (or of a whole 1- or 2-character text): FNV-1a over whole code
// points, each XORed in as a 32-bit value. Bytes of ASCII text can be passed as they are, since
// each is its own code point.
template <typename CodePoint>
constexpr std::uint32_t trigram_hash(const CodePoint* chars, std::size_t count)
{
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < count; ++i) {
        hash ^= static_cast<std::uint32_t>(chars[i]);
        hash *= 16777619u;
    }
    return hash;
}

// The Dice score 2c / (|A| + |B|) of two sets (c = values in both); 1.0 when both are empty,
// 0.0 when only one is. With `containment` the score is at least 0.85 × c / |B|.
double trigram_similarity(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, bool containment);

}  // namespace kavra::agent
