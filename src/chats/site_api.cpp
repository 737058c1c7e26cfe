#include "chats/site_api.hpp"

namespace kavra::chats {

namespace {

// FIXME: the site client with the signed-in session replaces this once the account work lands.
class NoSiteApi final : public SiteApi {
public:
    boost::asio::awaitable<Result<SiteReply>> request_authed(std::string, std::string,
                                                             std::optional<std::string>) override
    {
        co_return Error(ErrorCode::unavailable, "запросы к сайту пока недоступны");
    }
    boost::asio::awaitable<Result<std::string>> download_site_file(std::string, std::uint64_t) override
    {
        co_return Error(ErrorCode::unavailable, "запросы к сайту пока недоступны");
    }
};

}  // namespace

SiteApiSource::SiteApiSource()
    : api_(std::make_shared<NoSiteApi>())
{
}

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
