#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/file_descriptor.hpp"

// Reading a file that a user or a model named. Such a path may name anything: a device that
// never ends (/dev/zero), a FIFO that no one writes, a folder, or a file that grows while it
// is read. Every read of such a file goes through read_user_file, which never waits for a
// writer and never holds more than its caller's cap plus one byte.
namespace kavra {

// Whether a symbolic link in the last component of the path is followed.
enum class FollowLinks { yes, no };

// Why a user file gave no bytes.
enum class UserFileFault {
    missing,      // no such file, or a component of the path is not a folder (ENOENT, ENOTDIR)
    folder,       // the path names a folder
    not_regular,  // a device, FIFO or socket: reading it could block or never end
    link,         // a symbolic link, where the caller asked not to follow one
    system,       // any other failure of open, fstat or read; error_number says which
};

struct UserFileError {
    UserFileFault fault = UserFileFault::system;
    int error_number = 0;  // the errno behind the fault (0 for folder / not_regular)
};

// The bytes of a user file: at most `cap_bytes`, or exactly `cap_bytes + 1` when the file
// holds more (over_cap), so the caller tells "over the cap" apart without reading further.
struct UserFileBytes {
    std::string bytes;
    bool over_cap = false;
};

// The bytes read or the reason there are none.
class [[nodiscard]] UserFileRead {
public:
    UserFileRead(UserFileBytes value)  // NOLINT
        : value_(std::move(value))
    {
    }
    UserFileRead(UserFileError error)  // NOLINT
        : error_(error)
    {
    }
    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return has_value(); }
    UserFileBytes& operator*() { return *value_; }
    const UserFileBytes& operator*() const { return *value_; }
    UserFileBytes* operator->() { return &*value_; }
    const UserFileBytes* operator->() const { return &*value_; }
    const UserFileError& error() const { return error_; }

private:
    std::optional<UserFileBytes> value_;
    UserFileError error_;
};

// A user file opened for reading: a regular file, its descriptor blocking again, and the size
// fstat gave when it was judged.
struct OpenedUserFile {
    FileDescriptor file;
    std::uint64_t size_bytes = 0;
};

// Opens and judges `path` as `read_user_file` does, for a caller that reads the file itself
// (streaming it): the descriptor that was judged is the one handed back. Blocking.
std::variant<OpenedUserFile, UserFileError> open_user_file(const std::filesystem::path& path,
                                                           FollowLinks follow = FollowLinks::yes);

// Opens `path` with O_RDONLY | O_NONBLOCK | O_CLOEXEC (and O_NOFOLLOW for FollowLinks::no),
// refuses anything that fstat does not call a regular file, and reads at most
// `cap_bytes + 1` bytes. Opening a FIFO this way returns at once even with no writer, and the
// fstat check refuses it, so no call ever waits. Blocking file work: call it on the blocking
// pool. The file may change meanwhile: the bytes are what one pass of reads returned.
UserFileRead read_user_file(const std::filesystem::path& path, std::uint64_t cap_bytes,
                            FollowLinks follow = FollowLinks::yes);

}  // namespace kavra
