#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavra::agent {

// True when the bytes begin with the gzip signature 1F 8B.
bool looks_gzip(std::string_view bytes);

// Decompresses a gzip stream (members one after another). Nothing when the data is not a
// whole, sound gzip stream or when it inflates to more than `max_bytes`. Pure and blocking.
std::optional<std::string> gunzip(std::string_view data, std::size_t max_bytes);

}  // namespace kavra::agent
