/*
 * Every JSON save runs through one template into write_atomic, which checks the path, prepares the
 * folder and leaves the replacement itself to write_file_atomic. Files that must step aside go
 * through rename_to_free_name, which searches for an unused name; its two wrappers add a suffix
 * and a line on the standard error stream. Failures of file operations travel back as Error
 * values, while the id and token makers abort the process when they get no random bytes. Tokens
 * are raw random bytes put through the Base64 helper, and hex_id writes its digits itself.
 */
#include "core/store.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/file_descriptor.hpp"
#include "core/random_bytes.hpp"

namespace kavra {

namespace {

// Keeps the system's text alone in the message, so that callers can put their own words before it;
// the step and path go into the detail, as in "open /home/a/x.json".
Error io_error(int error_number, std::string_view step, const std::filesystem::path& path)
{
    return Error(ErrorCode::io, system_text(error_number),
                 std::string(step) + " " + path.string());
}

// One body serves both Json and OrderedJson, so the public overloads differ only in value type and
// layout.
template<typename J>
Result<void> write_json(const std::filesystem::path& path, const J& value, bool pretty,
                        FileAccess access)
{
    std::string text;
    text.reserve(128);
    text += pretty ? dump_pretty(value) : dump_compact(value);
    if (pretty)
        text += '\n';
    auto written = write_atomic(path, text, access);
    if (!written) {
        // The error is moved out and only its message reworded, so the code and the detail from
        // write_atomic still reach the caller.
        Error error = std::move(written).error();
        error.message = "не удалось сохранить " + file_name_string(path) + ": " + error.message;
        return error;
    }
    return {};
}

std::string lossy_utf8(std::string_view bytes)
{
    // ICU replaces every ill-formed sequence by U+FFFD on the way in.
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(out);
    return out;
}

}  // namespace

Result<std::filesystem::path> rename_to_free_name(const std::filesystem::path& path, std::string_view suffix)
{
    std::filesystem::path folder = path.parent_path();
    std::string name = path.filename().string() + std::string(suffix);
    // The first try uses the bare name and numbering starts at 2: with "a.json.moved" and
    // "a.json.moved-2" taken, the third pass tries "a.json.moved-3". Only a taken name continues
    // the loop; any other failure, such as a missing source, returns.
    for (unsigned long long n = 1;; ++n) {
        std::string candidate_name = name;
        if (n > 1)
            candidate_name += "-" + std::to_string(n);
        std::filesystem::path candidate = folder / candidate_name;
        struct stat info {};
        // lstat does not follow links, so a symbolic link whose target is gone still counts as a
        // taken name. When the look-up itself fails for another reason, the rename below is tried
        // and reports the error.
        if (::lstat(candidate.c_str(), &info) == 0)
            continue;
        // RENAME_NOREPLACE: an entry that appears between the look-up and the rename is
        // never overwritten; the next number is tried instead. File systems without it get
        // the plain rename, guarded by the look-up alone.
        int result = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
        // Only these two codes lead to the plain rename. EEXIST must not, because a plain rename
        // would replace the entry that has just appeared.
        if (result != 0 && (errno == EINVAL || errno == ENOSYS))
            result = ::rename(path.c_str(), candidate.c_str());
        if (result == 0)
            return candidate;
        if (errno == EEXIST)
            continue;
        return io_error(errno, "rename", path);
    }
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, FileAccess access,
                          Durability durability)
{
    // A path such as "/" or "dir/" has no file name to write to, so it is refused as a folder
    // before anything is created.
    if (!path.has_filename())
        return io_error(EISDIR, "write", path);
    std::filesystem::path folder = path.parent_path();
    // A bare file name has an empty parent, which means the current folder, so there is nothing to
    // create.
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // The error code is tested rather than the return value, because create_directories also
        // returns false when the folder already exists.
        if (ec)
            return Error(ErrorCode::io, system_text(ec.value()), "create folder " + folder.string());
    }
    return write_file_atomic(path, bytes, AtomicWriteOptions{.access = access, .durability = durability});
}

Result<void> write_pretty_json(const std::filesystem::path& path, const Json& value, FileAccess access)
{
    return write_json(path, value, true, access);
}

Result<void> write_pretty_json(const std::filesystem::path& path, const OrderedJson& value,
                               FileAccess access)
{
    return write_json(path, value, true, access);
}

Result<void> write_compact_json(const std::filesystem::path& path, const Json& value, FileAccess access)
{
    return write_json(path, value, false, access);
}

Result<void> write_compact_json(const std::filesystem::path& path, const OrderedJson& value,
                                FileAccess access)
{
    return write_json(path, value, false, access);
}

Result<std::string> read_text_file(const std::filesystem::path& path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // errno is copied at once, since building the error's strings may change it before the
        // ENOENT test.
        int e = errno;
        Error error = io_error(e, "open", path);
        if (e == ENOENT)
            error.code = ErrorCode::not_found;
        return error;
    }
    std::string text;
    struct stat info {};
    // The reported size only saves reallocations. The loop below reads until end of file, so a
    // file that grows meanwhile or reports size 0 is still read to its end.
    if (::fstat(fd.get(), &info) == 0 && info.st_size > 0)
        text.reserve(static_cast<std::size_t>(info.st_size));
    std::array<char, 65536> chunk;
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            // A signal that interrupts the call before any byte arrives is no failure; the same
            // read is tried again. A folder opens without error but fails here with EISDIR.
            if (errno == EINTR)
                continue;
            return io_error(errno, "read", path);
        }
        if (n == 0)
            break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return text;
}

// The line is printed only once the rename has succeeded, so it never announces a copy that was
// not made.
void quarantine_broken_file(const std::filesystem::path& path, std::chrono::system_clock::time_point now)
{
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (seconds < 0)
        seconds = 0;
    // The new name keeps the file name's own bytes; only the message is shown as UTF-8.
    if (!rename_to_free_name(path, ".broken-" + std::to_string(seconds)))
        return;
    std::string line = file_name_string(path) + " повреждён — отложен рядом, начат новый\n";
    std::fputs(line.c_str(), stderr);
}

// Reports the other way round from quarantine_broken_file: success is silent and failure is
// printed.
void move_aside(const std::filesystem::path& path)
{
    auto moved = rename_to_free_name(path, ".moved");
    if (moved)
        return;
    std::string line = "не удалось переименовать " + path_display_string(path) + ": " + moved.error().message + "\n";
    std::fputs(line.c_str(), stderr);
}

bool is_valid_id(std::string_view id)
{
    if (id.empty() || id.size() > 64)
        return false;
    // Plain ASCII ranges are used instead of the C library's letter tests, so the locale has no
    // influence and every byte of a multi-byte UTF-8 character is refused.
    for (char c : id) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'
            || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::string random_id()
{
    // 12 is a multiple of 3, so the Base64 text comes out as 12 / 3 * 4 = 16 characters with no
    // padding to strip.
    return random_token(12);
}

std::string base64url_unpadded(std::string_view bytes)
{
    namespace base64 = boost::beast::detail::base64;
    // encoded_size gives the padded length, and encode returns the count it really wrote. For the
    // bytes FB FF the text is first "+/8=", then "+/8" without its padding, and finally "-_8".
    std::string text(base64::encoded_size(bytes.size()), '\0');
    text.resize(base64::encode(text.data(), bytes.data(), bytes.size()));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    // Only the two characters of the standard alphabet that are not URL-safe change.
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

std::string random_token(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    if (!fill_random(reinterpret_cast<unsigned char*>(raw.data()), raw.size())) {
        // The system's random source is part of the platform we require; without it no
        // id or key would be unique, so the process stops rather than making guessable ones.
        std::fputs("random_token: no cryptographic random source\n", stderr);
        std::abort();
    }
    return base64url_unpadded(raw);
}

std::string hex_id()
{
    std::array<unsigned char, 12> bytes;
    if (!fill_random(bytes.data(), bytes.size())) {
        std::fputs("hex_id: no cryptographic random source\n", stderr);
        std::abort();
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    id.reserve(bytes.size() * 2);
    // The bytes are unsigned, so the shift yields an index from 0 to 15: A7 gives digits[10] and
    // digits[7], "a7". A signed byte could give a negative index.
    for (unsigned char byte : bytes) {
        id += digits[byte >> 4];
        id += digits[byte & 0x0f];
    }
    return id;
}

std::string file_name_string(const std::filesystem::path& path)
{
    std::string_view text = path.native();
    // Each pass strips trailing slashes and then at most one "." component. "a/b/./" becomes
    // "a/b/.", then "a/b", and answers "b"; "/" is stripped to nothing and gives an empty name.
    for (;;) {
        while (!text.empty() && text.back() == '/')
            text.remove_suffix(1);
        std::size_t slash = text.rfind('/');
        std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
        // "a/." names "a"; a lone "." names no file.
        if (last == "." && slash != std::string_view::npos) {
            text = text.substr(0, slash);
            continue;
        }
        if (last == "." || last == "..")
            return {};
        return lossy_utf8(last);
    }
}

std::string path_display_string(const std::filesystem::path& path)
{
    return lossy_utf8(path.native());
}

}  // namespace kavra
