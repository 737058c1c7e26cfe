#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kavra {

// How much an agent run may do without asking the user. The settings key `toggles.mode`
// holds one of these as its word.
enum class PermissionMode { default_mode, accept_edits, guarded, bypass, plan };

// The words of the modes, in the order of the enum.
inline constexpr std::array<std::string_view, 5> permission_mode_words = {
    "default", "acceptEdits", "guarded", "bypass", "plan",
};

inline constexpr std::string_view permission_mode_word(PermissionMode mode)
{
    return permission_mode_words[static_cast<std::size_t>(mode)];
}

// The mode named exactly by `word` (case matters), or none.
inline constexpr std::optional<PermissionMode> parse_permission_mode(std::string_view word)
{
    for (std::size_t i = 0; i < permission_mode_words.size(); ++i)
        if (permission_mode_words[i] == word)
            return static_cast<PermissionMode>(i);
    return std::nullopt;
}

}  // namespace kavra
