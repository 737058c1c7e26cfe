#include "chats/site_api.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

#include "host/app.hpp"
#include "site/api.hpp"

namespace kavra::chats {

namespace {

// The chat commands' view of the site: the shared site client with the signed-in session.
class SessionSiteApi final : public SiteApi {
public:
    explicit SessionSiteApi(host::App& app) : app_(app) {}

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

    boost::asio::awaitable<Result<std::string>> download_site_file(std::string path, std::uint64_t cap_bytes) override
    {
        auto api = app_.try_state<site::Api>();
        if (!api)
            co_return Error(ErrorCode::unavailable, "запросы к сайту пока недоступны");
        auto bytes = std::make_shared<std::string>();
        site::Api::FileChunkSink sink = [bytes, cap_bytes](std::string_view chunk) -> Result<bool> {
            const std::uint64_t room = cap_bytes - std::min<std::uint64_t>(cap_bytes, bytes->size());
            bytes->append(chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size()))));
            return bytes->size() < cap_bytes;
        };
        auto downloading = api->download_site_file(app_, std::move(path), std::move(sink));
        auto downloaded = co_await std::move(downloading);
        if (!downloaded)
            co_return std::move(downloaded).error();
        co_return std::move(*bytes);
    }

private:
    host::App& app_;
};

}  // namespace

SiteApiSource::SiteApiSource(host::App& app)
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
