#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace kavra::agent {

// A fault for tests: the write fails after this many bytes, as a full disk would.
struct WriteFault {
    std::size_t fail_after_bytes = 0;
};

// Writes a file for the agent's tools (blocking; call it on the blocking pool).
// Missing parent folders are created ("не удалось создать папку {}: {}"). The user's file is
// never left truncated: write_file_atomic with ExistingTarget::keep puts the bytes in a
// uniquely named temporary file beside the target, flushes and renames it over the target,
// keeping the old file's mode (and owner where allowed); a symbolic link is written through
// to its target and stays a link; a file with several hard links is rewritten in place so
// every name sees the new content; a device or FIFO in the file's place is refused. A failed
// write gives "не удалось записать {}: {}" and leaves the old content.
Result<void> write_local_file(const std::filesystem::path& path, std::string_view bytes,
                              std::optional<WriteFault> fault = std::nullopt);

}  // namespace kavra::agent
