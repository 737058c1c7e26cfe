#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/atomic_file.hpp"
#include "core/result.hpp"

namespace kavra::host {
class App;
class Dispatcher;
}  // namespace kavra::host

namespace kavra::site {

// A safe file name from a proposed one: control characters (U+0000-U+001F, U+007F-U+009F)
// and / \ : * ? < > | " become "_" first, then white space is trimmed from both ends and
// leading dots removed; "файл" when nothing is left, else the first 180 characters. Dots at
// the end stay.
std::string sanitize_file_name(std::string_view name);

// The private folder for opened site files: "kavra-files" in $XDG_RUNTIME_DIR, else
// "kavra-files-<uid>" in the temporary folder; created 0700 when missing, and accepted only
// while it is a real folder of this user ("небезопасная папка для файлов: {path}"
// otherwise). Blocks on the file system.
Result<std::filesystem::path> private_files_folder();

// Downloads a site file into `target` through the atomic writer (a temporary file beside it,
// created O_EXCL | O_NOFOLLOW with `access`), renamed over the target only when the whole body
// arrived, so a failure leaves nothing behind. Every file step (the writes, the flush and the
// rename) runs on the blocking pool, a batch at a time while the download waits. The download's
// own errors come as they are; a file that cannot be written fails with ErrorCode::io and the
// system's text.
boost::asio::awaitable<Result<void>> download_site_file_to(host::App& app, std::string link,
                                                           std::filesystem::path target, FileAccess access);

// save_file and open_file.
void register_download_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::site
