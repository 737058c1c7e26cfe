#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small text rules shared by the files panel's commands.
namespace kavra::workspace::files {

// The lines of `text` split at line feeds (the text after the last one is kept even when empty).
std::vector<std::string_view> split_lines(std::string_view text);

// The extension of the last component of a "/"-separated name: the text after its last dot;
// empty when there is none or the name begins with its only dot.
std::string_view extension_of(std::string_view name);

// The bytes as text the panel may show: none when the first 8,192 bytes hold a zero byte, or
// when the bytes are not valid UTF-8 and their decoding (invalid sequences replaced by U+FFFD)
// holds more U+FFFD characters than the byte count divided by 50, rounded down.
std::optional<std::string> shown_text(std::string_view bytes);

}  // namespace kavra::workspace::files
