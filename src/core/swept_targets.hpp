#pragma once

#include <cstddef>

// What the atomic writer remembers of the targets whose old temporary files it has swept.
namespace kavra {

// How many targets the process remembers as swept; past it the least recently written is
// forgotten and swept again at its next write.
inline constexpr std::size_t swept_targets_max = 1024;

// How many targets the process remembers as swept now (for tests).
std::size_t swept_target_count();

}  // namespace kavra
