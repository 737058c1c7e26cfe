#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

// What the chat store asks of the service's site: titles and downloads of the user's files.
namespace kavra::chats {

// A site answer: the HTTP status and the body as JSON (a body that is not JSON arrives as a
// JSON string holding its text).
struct SiteReply {
    int status = 0;
    Json body;
};

// Requests to the service's site with the signed-in session. Thread-safe; each call can be
// cancelled by cancelling the awaiting task.
class SiteApi {
public:
    virtual ~SiteApi() = default;

    // Sends `method` to `path` (under "/api/") with `body_json` (JSON text, sent as written).
    // Answers every HTTP status; fails only before an answer, with a Russian text ("не выполнен
    // вход", the network texts).
    virtual boost::asio::awaitable<Result<SiteReply>> request_authed(std::string method, std::string path,
                                                                     std::optional<std::string> body_json) = 0;

    // The bytes of a site file ("/api/files/…"), at most `cap_bytes` of them: reading stops
    // there, so a caller that passes its limit plus one tells an oversized file apart without
    // holding all of it. Fails with "файл удалён" (404), "ошибка {status}" and the network texts.
    virtual boost::asio::awaitable<Result<std::string>> download_site_file(std::string path,
                                                                           std::uint64_t cap_bytes) = 0;
};

// The state object through which the commands reach the site: the site client with the
// signed-in session, handed in at set-up; tests attach a fake in its place. Thread-safe.
class SiteApiSource {
public:
    explicit SiteApiSource(std::shared_ptr<SiteApi> api);
    void attach(std::shared_ptr<SiteApi> api);
    std::shared_ptr<SiteApi> api() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<SiteApi> api_;
};

}  // namespace kavra::chats
