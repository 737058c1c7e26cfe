#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavra::agent {

// A text of more than `limit` characters becomes its first limit/2 characters, "\n… [пропущено
// {K} символов] …\n" with K = total − limit, and its last limit/2 characters; a shorter one is
// returned as it is. Counts Unicode scalar values; invalid bytes count one each.
std::string clip_hook_output(std::string_view text, std::size_t limit);

// The same clip of a text of `total_chars` characters known only by its first part `head` and
// its last part `tail`, each holding at least limit/2 characters, with total_chars > limit.
std::string clip_known_ends(std::string_view head, std::string_view tail, std::size_t total_chars,
                            std::size_t limit);

}  // namespace kavra::agent
