#pragma once

#include <cstdint>
#include <string>

namespace kavra::platform {

// Tells a web view's downloads apart, overlapping ones of one address included: the web
// view's own download object, as a number.
using DownloadKey = std::uintptr_t;

// Follows the downloads that the web views start, from the question where a download goes to
// its one end. Main thread only; the handler never refuses a download.
class DownloadHandler {
public:
    virtual ~DownloadHandler() = default;
    // Where the download of `url` goes: an absolute path. `proposed` is the web view's
    // proposal, a name or a full path (empty when it has none).
    virtual std::string requested(DownloadKey key, const std::string& url, const std::string& proposed) = 0;
    // The download ended, once: the path the web view wrote to (empty when it names none) and
    // whether the whole file arrived.
    virtual void finished(DownloadKey key, const std::string& url, const std::string& path, bool succeeded) = 0;
};

}  // namespace kavra::platform
