#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/file_descriptor.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::host {
class App;
class Dispatcher;
}  // namespace kavra::host

namespace kavra::site {

// What one upload sends: bytes held in memory, or an open regular file read from its start
// while the request goes out, so a large file never sits in memory whole.
struct UploadContent {
    std::string bytes;
    FileDescriptor file;  // when valid, the content is this file's first `file_size` bytes
    std::uint64_t file_size = 0;

    static UploadContent of_bytes(std::string bytes);
    static UploadContent of_file(FileDescriptor file, std::uint64_t size);
};

// Whether `mime` reads as a MIME type: type "/" subtype, both tokens, then any
// "; name=value" parameters (value a token or a quoted string).
bool is_mime_type(std::string_view mime);

// One multipart/form-data POST of the file (field "file", its name and type, the length sent
// in advance) to the site's "/api/files" with the session, within the upload time limit; a
// redirect answer is the result. Gives the site's JSON reply (null when it is no JSON), or
// "не выполнен вход", "builder error" (a type that does not parse), the site's network texts,
// `site_answer_over_cap` for a reply past the cap (whatever its status, nothing of it is used),
// or the site's error text for a status of 400 or more; a 401 first signs out the token that
// was sent. Cancellable by cancelling the awaiting task.
boost::asio::awaitable<Result<OrderedJson>> upload_file(host::App& app, std::string name, std::string mime,
                                                 std::shared_ptr<UploadContent> content);

// Opens a local file for an upload without blocking on a FIFO or a device: fails with
// "«{path}»: {system text}", "«{path}» — это папка, а не файл" or "«{path}» — это не обычный
// файл". Blocks on the file system.
Result<UploadContent> open_upload_file(const std::string& path);

// upload_files and upload_data.
void register_upload_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::site
