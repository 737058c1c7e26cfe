#pragma once

#include <memory>
#include <string>

namespace kavra::platform {

// Decides what happens to a download that a web view starts. Main thread only.
class DownloadHandler {
public:
    virtual ~DownloadHandler() = default;
    // True lets the download go on; false cancels it.
    virtual bool start(const std::string& url, const std::string& suggested_name) = 0;
};

std::unique_ptr<DownloadHandler> make_download_handler();  // linux/placeholders.cpp

}  // namespace kavra::platform
