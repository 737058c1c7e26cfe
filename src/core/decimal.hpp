#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace kavra {

// An unsigned decimal number, a leading "+" allowed and nothing else around it: none for empty,
// signed, non-digit text or a value past what `T` holds. Blanks are the caller's to trim.
template<std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    // from_chars takes no "+" and, for unsigned types, no "-" either; a second sign is refused.
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    T value{};
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || stop != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace kavra
