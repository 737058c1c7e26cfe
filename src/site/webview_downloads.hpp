#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/download_handler.hpp"

namespace kavra::host {
class App;
class Dispatcher;
}  // namespace kavra::host

namespace kavra::site {

// The web views' downloads in progress, one entry per download (not per address), each with
// its destination. The idle installer reads whether it is empty. Thread-safe; the lock is held
// for one map operation only.
class Downloads {
public:
    struct Entry {
        std::string url;
        std::filesystem::path destination;
    };

    void insert(platform::DownloadKey key, Entry entry);
    std::optional<Entry> remove(platform::DownloadKey key);
    bool empty() const;
    std::size_t count() const;
    // Whether a running download already goes to `path`.
    bool destination_taken(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::map<platform::DownloadKey, Entry> entries_;
};

// The file name a download of `url` gets: "файл" for a blob address, an address without a
// hierarchical path, an empty last segment or one that decodes to "." or ".."; otherwise the
// last segment percent-decoded (invalid UTF-8 replaced), with "/", "\" and the control
// characters U+0000-U+001F and U+007F-U+009F as "_". Nothing else changes.
std::string file_name_from_url(std::string_view url);

// The first free name for `name` in `folder`: the name itself, else "<stem> (i)<ext>" for i
// from 2 to 9,999 (the extension after the last dot that is not the first character), else
// the name itself. A name is free when nothing, not even a dangling link, is there and
// `taken` does not hold it for a running download.
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& name,
                                         const std::function<bool(const std::filesystem::path&)>& taken);

// The web views' download handler of the program: every download goes on, into the user's
// Downloads folder (the temporary folder when there is none) under a free name unless the web
// view proposed a full path; each is registered in `Downloads` until it ends, and its end is
// told by a desktop notice ("Файл сохранён", "Файл не скачан"), shown off the main thread and
// never cut. Main thread, as the web views call it.
std::shared_ptr<platform::DownloadHandler> make_webview_downloads(host::App& app);

// capture_screen and open_data_dir.
void register_desktop_helper_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::site
