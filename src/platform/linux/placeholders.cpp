// Facilities whose Linux implementations come later. Each answers the way that keeps the
// program running honestly: nothing claims to have done work it did not do.

#include "platform/download_handler.hpp"

namespace kavra::platform {

namespace {

class RefuseDownloads final : public DownloadHandler {
public:
    bool start(const std::string&, const std::string&) override { return false; }
};

}  // namespace

std::unique_ptr<DownloadHandler> make_download_handler() { return std::make_unique<RefuseDownloads>(); }

}  // namespace kavra::platform
