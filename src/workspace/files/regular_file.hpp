#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"

// Reading a file the user pointed at without trusting what it is: the descriptor is opened
// without blocking and judged by its own fstat, so a FIFO cannot hang the reader and a device
// such as /dev/zero is never read; every read stops one byte past its limit.
namespace kavra::workspace::files {

struct RegularFile {
    bool regular = false;     // false: a folder, FIFO, socket or device; nothing was read
    bool too_big = false;     // the size, or what the read found, passed the limit
    std::uint64_t size = 0;   // fstat's length
    std::string bytes;        // the content (whole, or the head that was asked for)
};

// The whole file when it is regular and at most `limit_bytes` long. Fails with the system's
// text when it cannot be opened or read.
Result<RegularFile> read_regular_file(const std::filesystem::path& path, std::uint64_t limit_bytes);

// The first `head_bytes` of a regular file, whatever its length (`too_big` stays false).
Result<RegularFile> read_regular_head(const std::filesystem::path& path, std::uint64_t head_bytes);

}  // namespace kavra::workspace::files
