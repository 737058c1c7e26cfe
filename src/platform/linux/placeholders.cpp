// Facilities whose Linux implementations come later. Each answers the way that keeps the
// program running honestly: nothing claims to have done work it did not do.

#include <utility>

#include "platform/download_handler.hpp"
#include "platform/tray.hpp"

namespace kavra::platform {

namespace {

class InertTrayItem final : public TrayItem {
public:
    void set_checked(bool) override {}
    void set_text(const std::string&) override {}
};

class NoTray final : public TrayBuilder {
public:
    Result<TrayMenu> build(bool, bool, TrayHandlers) override
    {
        return TrayMenu{std::make_shared<InertTrayItem>(), std::make_shared<InertTrayItem>(),
                        std::make_shared<InertTrayItem>()};
    }
};

class RefuseDownloads final : public DownloadHandler {
public:
    bool start(const std::string&, const std::string&) override { return false; }
};

}  // namespace

std::unique_ptr<TrayBuilder> make_tray_builder() { return std::make_unique<NoTray>(); }
std::unique_ptr<DownloadHandler> make_download_handler() { return std::make_unique<RefuseDownloads>(); }

}  // namespace kavra::platform
