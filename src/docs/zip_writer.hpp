#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.hpp"

// New ZIP archives built in memory through libzip, for the Office packages the program writes.
namespace kavra::docs {

struct ZipPart {
    std::string name;  // the entry name, UTF-8
    std::string data;
};

// The bytes of a new archive holding `parts` in the given order: each entry Deflate level 6, a
// regular file 0644 made by Unix, dated `written` (local time, at DOS precision). libzip writes
// the sizes, checksums and, where sizes, offsets or the count need them, the zip64 records.
// Fails with libzip's own description of the failure. Blocks while compressing; pure.
Result<std::string> write_zip(const std::vector<ZipPart>& parts, std::chrono::system_clock::time_point written);

}  // namespace kavra::docs
