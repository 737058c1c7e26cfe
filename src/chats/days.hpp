#pragma once

#include <cstdint>

namespace kavra::chats {

// A day as the chat store counts ages and usage: 86,400 seconds of Unix time (UTC, no leap
// seconds).
inline constexpr std::int64_t seconds_per_day = 86'400;

}  // namespace kavra::chats
