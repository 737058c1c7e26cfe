/*
 * Carries out the chat store's file accesses with POSIX calls. Methods that open a descriptor
 * close it on every path, and the class has no fields, so calls share nothing through the object.
 * Reads loop until the system reports the end of the file, and interrupted reads and writes are
 * retried. Whole-file replacement is left to the core store helpers, while appending writes and
 * syncs here. Failures are turned into an `Error` from the errno of the failing step.
 */
#include "chats/chat_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/store.hpp"

namespace kavra::chats {

namespace {

// Takes the errno as an argument so that callers can save it before `close`, which may overwrite
// it. Only ENOENT becomes `not_found`; a path blocked by a non-directory, for example, is an `io`
// error. The step and path go into the detail, apart from the system's text.
Error system_error(int error_number, std::string_view step, const std::filesystem::path& path)
{
    return Error(error_number == ENOENT ? ErrorCode::not_found : ErrorCode::io,
                 system_text(error_number),
                 std::string(step) + " " + path.string());
}

// Appends the rest of an open file to `text`; the errno on failure.
std::optional<int> read_rest_failure(int fd, std::string& text)
{
    // Pieces of 65,536 bytes. The descriptor stays the caller's to close, on success and on
    // failure.
    char piece[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return std::nullopt;
        text.append(piece, static_cast<std::size_t>(n));
    }
}

class DiskChatFiles final : public ChatFiles {
public:
    Result<std::string> read(const std::filesystem::path& path) override
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return system_error(errno, "open", path);
        // Straight into the string, sized from the file's length: chat files run to megabytes
        // and an agent run reads its chat at every step.
        struct stat info {};
        // Stays 0 when the length is unknown or the file is not a regular one; the buffer then
        // starts at one byte and doubles as needed.
        std::size_t expected = 0;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
            expected = static_cast<std::size_t>(info.st_size);
        // The spare byte lets the end be seen without growing: for 1000 bytes the buffer is 1001,
        // the first read can take 1000, and the next asks for 1 and gets 0.
        std::string text(expected + 1, '\0');
        std::size_t got = 0;
        for (;;) {
            // A read into zero bytes of room would return 0 and pass for the end of the file. The
            // size is at least 1, so doubling does make room.
            if (got == text.size())
                text.resize(text.size() * 2);
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                int e = errno;
                ::close(fd);
                return system_error(e, "read", path);
            }
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        // Cuts off the unused zero bytes, including the spare one.
        text.resize(got);
        return text;
    }

    Result<std::optional<std::string>> read_unless(const std::filesystem::path& path, std::string_view known) override
    {
        using Read = std::optional<std::string>;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return system_error(errno, "open", path);
        struct stat info {};
        // A different length already proves a difference, so the comparison is skipped and `read`
        // opens the path afresh.
        bool same_size = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
            && static_cast<std::uint64_t>(info.st_size) == known.size();
        if (!same_size) {
            ::close(fd);
            auto bytes = read(path);
            if (!bytes)
                return std::move(bytes).error();
            return Read(std::move(*bytes));
        }
        // Compared piece by piece as it comes in; only a difference makes a copy.
        char piece[1 << 16];
        // Length of the prefix of `known` that the file has matched so far; it never exceeds
        // `known.size()`, so the subtraction below cannot wrap.
        std::size_t matched = 0;
        for (;;) {
            ssize_t n = ::read(fd, piece, sizeof piece);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                int e = errno;
                ::close(fd);
                return system_error(e, "read", path);
            }
            auto got = static_cast<std::size_t>(n);
            if (got == 0) {
                if (matched == known.size()) {
                    ::close(fd);
                    return Read();
                }
                break;
            }
            // The length test comes first, so `memcmp` stays inside `known`, and it also catches a
            // file that grew after `fstat`. With 100,000 known bytes and 65,536 matched, a piece
            // of 34,465 is one too long and counts as a difference.
            if (got > known.size() - matched || std::memcmp(piece, known.data() + matched, got) != 0) {
                std::string text;
                text.reserve(known.size() + got);
                // What came before this piece equalled `known`, so it is copied from memory; the
                // descriptor already stands after the piece, and only the rest is still to be
                // read.
                text.append(known.data(), matched);
                text.append(piece, got);
                if (auto failure = read_rest_failure(fd, text)) {
                    ::close(fd);
                    return system_error(*failure, "read", path);
                }
                ::close(fd);
                return Read(std::move(text));
            }
            matched += got;
        }
        ::close(fd);
        // The file was shorter than its size said (cut meanwhile).
        return Read(std::string(known.substr(0, matched)));
    }

    Result<std::vector<std::string>> list(const std::filesystem::path& folder) override
    {
        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            return system_error(errno, "list", folder);
        std::vector<std::string> names;
        for (;;) {
            // `readdir` returns null both at the end and on failure, and only errno tells them
            // apart, so it is cleared before each call.
            errno = 0;
            dirent* entry = ::readdir(dir);
            if (!entry) {
                int e = errno;
                ::closedir(dir);
                if (e != 0)
                    return system_error(e, "list", folder);
                return names;
            }
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            // The name is copied because the entry may be overwritten by the next `readdir`.
            names.emplace_back(entry->d_name);
        }
    }

    Stamp stamp(const std::filesystem::path& path) override
    {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            return Stamp{};
        Stamp stamp;
        stamp.size = static_cast<std::uint64_t>(info.st_size);
        // Times before 1970 count as 0, like metadata that cannot be read.
        if (info.st_mtim.tv_sec >= 0) {
            // Widened before multiplying: 1 second and 5 nanoseconds give 1,000,000,005.
            stamp.modified = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000ULL
                + static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
        }
        return stamp;
    }

    std::optional<FileVersion> version(const std::filesystem::path& path) override
    {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            return std::nullopt;
        auto nanoseconds = [](const timespec& t) {
            // A time before 1970 wraps around here instead of becoming 0; that still serves an
            // equality test, which is how versions are compared.
            return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
        };
        FileVersion version;
        version.device = static_cast<std::uint64_t>(info.st_dev);
        version.inode = static_cast<std::uint64_t>(info.st_ino);
        version.size = static_cast<std::uint64_t>(info.st_size);
        version.modified = nanoseconds(info.st_mtim);
        // The change time moves even when a program sets the write time back by hand, so such a
        // rewrite still shows.
        version.changed = nanoseconds(info.st_ctim);
        return version;
    }

    Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) override
    {
        // The qualified name reaches the free function; a bare `write_atomic` would find this
        // method and call itself without end.
        return kavra::write_atomic(path, bytes);
    }

    Result<void> write_cache(const std::filesystem::path& path, std::string_view bytes) override
    {
        return kavra::write_atomic(path, bytes, FileAccess::normal, Durability::cached);
    }

    Result<void> append_synced(const std::filesystem::path& path, std::string_view bytes) override
    {
        // Asked before `open`, since O_CREAT would make the file and hide that it is new.
        bool existed = ::access(path.c_str(), F_OK) == 0;
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            return system_error(errno, "open", path);
        std::size_t done = 0;
        // `write` may take only part of the bytes, so it goes on from `done`. Empty `bytes` skip
        // the loop, but the file is still created and synced.
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                int e = errno;
                ::close(fd);
                return system_error(e, "write", path);
            }
            done += static_cast<std::size_t>(n);
        }
        // Waits for the data and the metadata needed to read it back, such as the new length, but
        // not for the timestamps alone.
        if (::fdatasync(fd) != 0) {
            int e = errno;
            ::close(fd);
            return system_error(e, "sync", path);
        }
        if (::close(fd) != 0)
            return system_error(errno, "close", path);
        if (!existed) {
            // A new file: its name must reach the disk too.
            int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                (void)::fsync(dir);
                ::close(dir);
            }
        }
        return {};
    }

    Result<void> remove(const std::filesystem::path& path) override
    {
        // Removes the name itself: for a symbolic link the link goes and its target stays.
        if (::unlink(path.c_str()) != 0)
            return system_error(errno, "remove", path);
        return {};
    }
};

}  // namespace

std::shared_ptr<ChatFiles> make_disk_chat_files()
{
    return std::make_shared<DiskChatFiles>();
}

}  // namespace kavra::chats
