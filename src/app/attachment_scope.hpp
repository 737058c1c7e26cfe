#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/result.hpp"

namespace kavra::app {

// The folder whose files the web views' attachment scheme may serve: the chat store's
// attachments folder, canonical, allowed once at set-up. Without it nothing is served.
class AttachmentScope {
public:
    // Allows `folder`, creating it when missing; fails with the system's text when it is no
    // folder or cannot be made.
    Result<void> allow(const std::filesystem::path& folder)
    {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return Error(ec.message());
        auto canonical = std::filesystem::canonical(folder, ec);
        if (ec)
            return Error(ec.message());
        if (!std::filesystem::is_directory(canonical, ec))
            return Error(ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message());
        std::lock_guard held(mutex_);
        folder_ = canonical;
        return {};
    }

    std::optional<std::filesystem::path> folder() const
    {
        std::lock_guard held(mutex_);
        return folder_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> folder_;
};

}  // namespace kavra::app
