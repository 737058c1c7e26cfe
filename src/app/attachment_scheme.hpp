#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

// The attachment scheme (kavra-asset://localhost/<encodeURIComponent(absolute path)>): serves
// regular files strictly inside the attachments folder, with one HTTP byte range, reading the
// file in chunks so any size streams in bounded memory.
namespace kavra::app {

// An open file and the part of it to send. Owns the descriptor. Move-only.
class AttachmentBody {
public:
    AttachmentBody(int fd, std::uint64_t offset, std::uint64_t length);
    AttachmentBody(AttachmentBody&& other) noexcept;
    AttachmentBody& operator=(AttachmentBody&& other) noexcept;
    AttachmentBody(const AttachmentBody&) = delete;
    AttachmentBody& operator=(const AttachmentBody&) = delete;
    ~AttachmentBody();

    // Bytes not sent yet.
    std::uint64_t remaining() const { return remaining_; }

    // Reads the next bytes of the part into `buffer` (at most its size); 0 at the end. A file
    // that shrank under us ends early with an error. Blocks on file I/O: call it off the main
    // thread, one reader at a time.
    Result<std::size_t> read(std::span<char> buffer);

private:
    int fd_ = -1;
    std::uint64_t offset_ = 0;
    std::uint64_t remaining_ = 0;
};

// One answer: 200 (whole file), 206 (the range), 403 (refused, the body names no path) or
// 416 (range outside the file).
struct AttachmentResponse {
    int status = 403;
    std::string mime;  // the Content-Type value, also present in `headers`
    std::vector<std::pair<std::string, std::string>> headers;
    // The bytes to send for 200 and 206; for 403 and 416 `text_body` instead.
    std::optional<AttachmentBody> body;
    std::string text_body;
};

// How a file beneath the attachments folder is opened. Both ways refuse every link and every
// step out of the folder; the walk is what kernels without openat2 get.
enum class BeneathOpen {
    kernel_first,  // openat2 confined to the folder, the walk where the kernel lacks it
    walk_only,     // the component-wise walk alone
};

// Answers `request_path`: the request URI's path ("/%2Fhome%2Fu%2F.kavra%2Fattachments%2Fx.png"),
// or the whole URI. The path is percent-decoded once and must be absolute, hold no NUL and no
// ".." step, and name a regular file strictly inside `attachments_folder`: its leading steps
// (links allowed) must lead to the folder itself, and the rest is opened beneath the folder's
// descriptor with no link followed. `range_header` is the Range header's value: one
// "bytes=a-b", "bytes=a-" or "bytes=-n" range gives 206 or 416; anything else is ignored.
// Every answer carries "Access-Control-Allow-Origin: kavra-app://localhost". Blocks on file
// work; safe from any thread.
AttachmentResponse serve_attachment(const std::filesystem::path& attachments_folder, std::string_view request_path,
                                    std::optional<std::string_view> range_header,
                                    BeneathOpen how = BeneathOpen::kernel_first);

}  // namespace kavra::app
