/*
 * Reads a regular file whole or just its start, without hanging on a FIFO. Both public functions
 * go through read_checked, which opens once and runs fstat on that descriptor, so the file checked
 * is the one read. In whole mode a file over the limit comes back flagged and without bytes.
 */
#include "workspace/files/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/file_descriptor.hpp"
#include "core/system_reason.hpp"

namespace kavra::workspace::files {

namespace {

enum class ReadMode { whole, head };

Result<RegularFile> read_checked(const std::filesystem::path& path, std::uint64_t limit_bytes, ReadMode mode)
{
    // O_NONBLOCK: opening a FIFO with no writer must not wait for one.
    int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (raw < 0)
        return Error(system_reason(errno));
    FileDescriptor fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error(system_reason(errno));
    RegularFile file;
    if (!S_ISREG(st.st_mode))
        return file;
    file.regular = true;
    // In head mode this stays the full size, so a caller can compare it with its own limit.
    file.size = static_cast<std::uint64_t>(st.st_size);
    if (mode == ReadMode::whole && file.size > limit_bytes) {
        file.too_big = true;
        return file;
    }
    // One byte past the limit tells a file that grew since fstat from one that did not.
    const std::uint64_t want = mode == ReadMode::whole ? limit_bytes + 1 : limit_bytes;
    // The extra byte leaves room for the read that reports the end: 100 bytes get a 101-byte
    // buffer, and the next read returns 0.
    file.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, file.size + 1)));
    std::size_t got = 0;
    while (got < want) {
        // Reached when a file holds more than fstat said; growing keeps space free, so a read of 0
        // means the end, not a full buffer.
        if (got == file.bytes.size())
            file.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, got * 2 + 4096)));
        ssize_t n = ::read(fd.get(), file.bytes.data() + got, file.bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error(system_reason(errno));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    file.bytes.resize(got);
    if (mode == ReadMode::whole && got > limit_bytes) {
        file.too_big = true;
        file.bytes.clear();
    }
    return file;
}

}  // namespace

Result<RegularFile> read_regular_file(const std::filesystem::path& path, std::uint64_t limit_bytes)
{
    return read_checked(path, limit_bytes, ReadMode::whole);
}

Result<RegularFile> read_regular_head(const std::filesystem::path& path, std::uint64_t head_bytes)
{
    return read_checked(path, head_bytes, ReadMode::head);
}

}  // namespace kavra::workspace::files
