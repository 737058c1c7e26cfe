#include "app/attachment_scheme.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "host/app_config.hpp"
#include "core/url_encoding.hpp"
#include "core/text.hpp"

namespace kavra::app {

AttachmentBody::AttachmentBody(int fd, std::uint64_t offset, std::uint64_t length)
    : fd_(fd)
    , offset_(offset)
    , remaining_(length)
{
}

AttachmentBody::AttachmentBody(AttachmentBody&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
    , offset_(other.offset_)
    , remaining_(std::exchange(other.remaining_, 0))
{
}

AttachmentBody& AttachmentBody::operator=(AttachmentBody&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        offset_ = other.offset_;
        remaining_ = std::exchange(other.remaining_, 0);
    }
    return *this;
}

AttachmentBody::~AttachmentBody()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Result<std::size_t> AttachmentBody::read(std::span<char> buffer)
{
    if (remaining_ == 0 || buffer.empty())
        return std::size_t{0};
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
    for (;;) {
        ssize_t got = ::pread(fd_, buffer.data(), want, static_cast<off_t>(offset_));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Error{ErrorCode::io, "вложение не прочитано", std::strerror(errno)};
        // The answer already promised this many bytes: a file cut short cannot keep it.
        if (got == 0)
            return Error{ErrorCode::io, "вложение стало короче при чтении"};
        offset_ += static_cast<std::uint64_t>(got);
        remaining_ -= static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
}

namespace {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

enum class RangeKind { none, satisfiable, unsatisfiable };

std::optional<std::uint64_t> parse_number(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Header values are trimmed of spaces and tabs only.
using text::trim_blanks;

// One range of "bytes=first-last", "bytes=first-" or "bytes=-suffix" against a file of `size`
// bytes. A header we do not understand, several ranges included, is ignored, as HTTP allows.
RangeKind parse_range(std::string_view header, std::uint64_t size, ByteRange& range)
{
    header = trim_blanks(header);
    if (!header.starts_with("bytes="))
        return RangeKind::none;
    std::string_view ranges = trim_blanks(header.substr(6));
    auto dash = ranges.find('-');
    if (dash == std::string_view::npos || ranges.find(',') != std::string_view::npos)
        return RangeKind::none;
    std::string_view a = trim_blanks(ranges.substr(0, dash));
    std::string_view b = trim_blanks(ranges.substr(dash + 1));
    if (a.empty()) {
        auto suffix = parse_number(b);
        if (!suffix)
            return RangeKind::none;
        if (*suffix == 0 || size == 0)
            return RangeKind::unsatisfiable;
        range.first = size - std::min(*suffix, size);
        range.last = size - 1;
        return RangeKind::satisfiable;
    }
    auto first = parse_number(a);
    if (!first)
        return RangeKind::none;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        auto given = parse_number(b);
        if (!given || *given < *first)
            return RangeKind::none;
        last = std::min(*given, last);
    }
    if (*first >= size)
        return RangeKind::unsatisfiable;
    range.first = *first;
    range.last = last;
    return RangeKind::satisfiable;
}

std::string_view type_of(const std::filesystem::path& path)
{
    std::string ext = text::ascii_lower(path.extension().string());
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".png", "image/png"},        {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},        {".webp", "image/webp"},     {".svg", "image/svg+xml"},
        {".bmp", "image/bmp"},        {".ico", "image/x-icon"},    {".avif", "image/avif"},
        {".pdf", "application/pdf"},  {".mp4", "video/mp4"},       {".webm", "video/webm"},
        {".mov", "video/quicktime"},  {".mp3", "audio/mpeg"},      {".wav", "audio/wav"},
        {".ogg", "audio/ogg"},        {".m4a", "audio/mp4"},       {".txt", "text/plain"},
        {".json", "application/json"}, {".csv", "text/csv"},
    };
    for (const auto& [ending, type] : types)
        if (ending == ext)
            return type;
    return "application/octet-stream";
}

// A descriptor closed when it goes out of scope.
class OwnedDescriptor {
public:
    explicit OwnedDescriptor(int fd = -1) : fd_(fd) {}
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept
    {
        if (this != &other) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~OwnedDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names of an absolute path, without empty and "." steps; nothing when a step is "..".
std::optional<std::vector<std::string_view>> path_steps(std::string_view path)
{
    std::vector<std::string_view> steps;
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view step = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (step.empty() || step == ".")
            continue;
        if (step == "..")
            return std::nullopt;
        steps.push_back(step);
    }
    return steps;
}

// Where the requested path enters the attachments folder: the number of leading steps that
// name the folder itself. Each prefix is opened and compared with the folder by device and
// inode, so a link outside that leads to the folder counts and a name swapped in meanwhile
// cannot pass for it. Only names strictly below the folder qualify.
std::optional<std::size_t> steps_to_folder(const std::vector<std::string_view>& steps, const struct stat& folder)
{
    std::string prefix = "/";
    for (std::size_t taken = 0; taken < steps.size(); ++taken) {
        if (taken > 0) {
            if (taken > 1)
                prefix += '/';
            prefix += steps[taken - 1];
        }
        OwnedDescriptor at(::open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!at)
            return std::nullopt;
        struct stat st {};
        if (::fstat(at.get(), &st) != 0)
            return std::nullopt;
        if (same_file(st, folder))
            return taken;
    }
    return std::nullopt;
}

// Regular files ignore O_NONBLOCK for reads; it only keeps a FIFO swapped in from blocking open.
constexpr int file_open_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Kernels before 5.6 have no openat2, and some sandboxes' system-call filters refuse it with
// EPERM; once seen, the walk serves every later request.
std::atomic<bool> kernel_lacks_openat2{false};

// Opens `relative` beneath the folder with the kernel refusing any link and any step out.
// ENOSYS when the kernel cannot.
OwnedDescriptor open_with_openat2(int folder_fd, const std::string& relative)
{
    open_how how{};
    how.flags = static_cast<std::uint64_t>(file_open_flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, folder_fd, relative.c_str(), &how, sizeof how);
        if (fd < 0 && errno == EINTR)
            continue;
        return OwnedDescriptor(static_cast<int>(fd));
    }
}

// The same confinement without openat2: one step at a time, never following a link.
OwnedDescriptor open_by_walking(int folder_fd, const std::vector<std::string_view>& steps)
{
    OwnedDescriptor current;
    int at = folder_fd;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::string name(steps[i]);
        bool last = i + 1 == steps.size();
        int flags = last ? file_open_flags | O_NOFOLLOW : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        OwnedDescriptor next(::openat(at, name.c_str(), flags));
        if (!next)
            return next;
        current = std::move(next);
        at = current.get();
    }
    return current;
}

OwnedDescriptor open_beneath(int folder_fd, const std::vector<std::string_view>& steps, BeneathOpen how)
{
    if (how == BeneathOpen::kernel_first && !kernel_lacks_openat2.load(std::memory_order_relaxed)) {
        std::string relative;
        for (auto step : steps) {
            if (!relative.empty())
                relative += '/';
            relative += step;
        }
        OwnedDescriptor fd = open_with_openat2(folder_fd, relative);
        if (fd || (errno != ENOSYS && errno != EPERM))
            return fd;
        kernel_lacks_openat2.store(true, std::memory_order_relaxed);
    }
    return open_by_walking(folder_fd, steps);
}

AttachmentResponse refused()
{
    AttachmentResponse response;
    response.status = 403;
    response.mime = "text/plain; charset=utf-8";
    response.headers = {{"Access-Control-Allow-Origin", std::string(host::app_origin)},
                        {"Content-Type", response.mime}};
    response.text_body = "доступ запрещён";
    return response;
}

// The absolute file path a request names, percent-decoded once: "%252e" stays the three
// characters "%2e", so an encoded ".." cannot pass through a second decoding.
std::optional<std::string> requested_file(std::string_view request)
{
    if (request.starts_with(host::asset_origin))
        request.remove_prefix(host::asset_origin.size());
    request = request.substr(0, request.find_first_of("?#"));
    if (!request.starts_with('/'))
        return std::nullopt;
    request.remove_prefix(1);
    std::string path = percent_decode(request);
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    return path;
}

}  // namespace

AttachmentResponse serve_attachment(const std::filesystem::path& attachments_folder, std::string_view request_path,
                                    std::optional<std::string_view> range_header, BeneathOpen how)
{
    auto requested = requested_file(request_path);
    if (!requested)
        return refused();
    auto steps = path_steps(*requested);
    if (!steps)
        return refused();
    OwnedDescriptor folder(::open(attachments_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folder_stat {};
    if (!folder || ::fstat(folder.get(), &folder_stat) != 0)
        return refused();
    auto entry = steps_to_folder(*steps, folder_stat);
    if (!entry)
        return refused();
    steps->erase(steps->begin(), steps->begin() + static_cast<std::ptrdiff_t>(*entry));
    // Opened beneath the folder's descriptor rather than by a checked name: a step swapped for a
    // link after any check could otherwise lead out of the folder. fstat judges the file
    // actually opened.
    OwnedDescriptor file(open_beneath(folder.get(), *steps, how));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return refused();
    const auto size = static_cast<std::uint64_t>(st.st_size);

    AttachmentResponse response;
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(host::app_origin));
    ByteRange range;
    RangeKind kind = range_header ? parse_range(*range_header, size, range) : RangeKind::none;
    if (kind == RangeKind::unsatisfiable) {
        response.status = 416;
        response.mime = "text/plain; charset=utf-8";
        response.headers.emplace_back("Content-Type", response.mime);
        response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return response;
    }
    response.mime = std::string(type_of(std::filesystem::path(std::string(steps->back()))));
    response.headers.emplace_back("Content-Type", response.mime);
    response.headers.emplace_back("Accept-Ranges", "bytes");
    if (kind == RangeKind::satisfiable) {
        std::uint64_t length = range.last - range.first + 1;
        response.status = 206;
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-"
                                                           + std::to_string(range.last) + "/" + std::to_string(size));
        response.headers.emplace_back("Content-Length", std::to_string(length));
        response.body.emplace(file.release(), range.first, length);
    } else {
        response.status = 200;
        response.headers.emplace_back("Content-Length", std::to_string(size));
        response.body.emplace(file.release(), 0, size);
    }
    return response;
}

}  // namespace kavra::app
