/*
 * Hands out shared copies of the site client under a mutex, so a caller's copy outlives a later
 * attach.
 */
#include "chats/site_api.hpp"

#include <utility>

namespace kavra::chats {

SiteApiSource::SiteApiSource(std::shared_ptr<SiteApi> api) : api_(std::move(api)) {}

void SiteApiSource::attach(std::shared_ptr<SiteApi> api)
{
    std::lock_guard held(mutex_);
    api_ = std::move(api);
}

std::shared_ptr<SiteApi> SiteApiSource::api() const
{
    std::lock_guard held(mutex_);
    return api_;
}

}  // namespace kavra::chats
