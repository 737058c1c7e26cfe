#pragma once

// Channel messages of one page load of a web window, sent through the shell's main-thread
// queue. Private to the desktop layer.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/desktop_shell.hpp"

namespace kavra::platform::linux_shell {

class GtkShell;
class GtkWebWindow;

class PageOfView final : public PageMessages {
public:
    PageOfView(std::weak_ptr<GtkShell> shell, std::weak_ptr<GtkWebWindow> window, std::uint64_t page_load)
        : shell_(std::move(shell)), window_(std::move(window)), page_load_(page_load)
    {
    }
    bool send_text(const std::string& channel_id, const std::string& json_text) override;
    void close(const std::string& channel_id) override;

private:
    std::weak_ptr<GtkShell> shell_;
    std::weak_ptr<GtkWebWindow> window_;
    std::uint64_t page_load_;
};

}  // namespace kavra::platform::linux_shell
