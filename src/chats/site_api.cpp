#include "chats/site_api.hpp"

#include "app/app.hpp"
#include "site/api.hpp"

namespace kavra::chats {

namespace {

// The chat commands' view of the site: the shared site client with the signed-in session.
class SessionSiteApi final : public SiteApi {
public:
    explicit SessionSiteApi(app::App& app) : app_(app) {}

    boost::asio::awaitable<Result<SiteReply>> request_authed(std::string method, std::string path,
                                                             std::optional<std::string> body_json) override
    {
        auto api = app_.try_state<site::Api>();
        if (!api)
            co_return Error(ErrorCode::unavailable, "запросы к сайту пока недоступны");
        auto asking = api->request_authed(app_, std::move(method), std::move(path), std::move(body_json));
        auto reply = co_await std::move(asking);
        if (!reply)
            co_return std::move(reply).error();
        // The chat code reads free JSON values; the member order of the site's answer does not
        // matter to it.
        auto body = parse_json(dump_compact(reply->data));
        co_return SiteReply{.status = reply->status, .body = body ? std::move(*body) : Json(nullptr)};
    }

    // FIXME: site file downloads arrive with the streaming work of the site client; until
    // then a site file cannot be fetched.
    boost::asio::awaitable<Result<std::string>> download_site_file(std::string, std::uint64_t) override
    {
        co_return Error(ErrorCode::unavailable, "запросы к сайту пока недоступны");
    }

private:
    app::App& app_;
};

}  // namespace

SiteApiSource::SiteApiSource(app::App& app)
    : api_(std::make_shared<SessionSiteApi>(app))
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
