#include "site/update/updater.hpp"


#include <charconv>
#include <cstdlib>

#include "app/app.hpp"
#include "app/app_config.hpp"
#include "core/runtime.hpp"
#include "core/test_switches.hpp"
#include "core/url.hpp"
#include "core/within_limit.hpp"
#include "llm/provider_http_client.hpp"
#include "site/api.hpp"
#include "site/update/minisign.hpp"
#include "site/update/program_file.hpp"

namespace kavra::site::update {

namespace asio = boost::asio;

namespace {

// The program is one executable of a few hundred megabytes; a package far larger is not one.
constexpr std::uint64_t package_cap_bytes = std::uint64_t(2) << 30;

std::optional<std::uint64_t> content_length(const http::ResponseHead& head)
{
    const std::string* value = head.find("Content-Length");
    if (!value)
        return std::nullopt;
    std::uint64_t length = 0;
    const char* end = value->data() + value->size();
    auto [at, failed] = std::from_chars(value->data(), end, length);
    if (failed != std::errc() || at != end)
        return std::nullopt;
    return length;
}

asio::awaitable<Result<std::string>> read_package(const llm::HttpClient& client, llm::RedirectRequest request,
                                                  PackageProgress progress)
{
    auto sending = client.send(std::move(request));
    llm::SendOutcome sent = co_await std::move(sending);
    if (auto* failure = std::get_if<http::Failure>(&sent))
        co_return Error(failure->timeout ? ErrorCode::timed_out : ErrorCode::failed, site_network_error(*failure));
    auto& answer = std::get<llm::HttpAnswer>(sent);
    if (answer.head.status >= 400 || answer.head.status < 200) {
        answer.body.cancel();
        co_return Error("пакет обновления не скачался: ошибка " + std::to_string(answer.head.status));
    }
    const std::optional<std::uint64_t> total = content_length(answer.head);
    std::string package;
    if (total && *total <= package_cap_bytes)
        package.reserve(*total);
    for (;;) {
        http::BodyEvent event = co_await answer.body.next();
        if (auto* chunk = std::get_if<std::string>(&event)) {
            if (package.size() + chunk->size() > package_cap_bytes) {
                answer.body.cancel();
                co_return Error("пакет обновления не скачался: он больше 2 ГБ");
            }
            package += *chunk;
            if (progress)
                progress(chunk->size(), total);
        } else if (auto* failure = std::get_if<http::Failure>(&event)) {
            co_return Error(failure->timeout ? ErrorCode::timed_out : ErrorCode::failed, site_network_error(*failure));
        } else {
            co_return package;
        }
    }
}

}  // namespace

std::string updater_key()
{
    if (test_switches_on()) {
        if (const char* key = std::getenv("KAVRA_UPDATER_PUBKEY"); key && *key)
            return key;
    }
    return std::string(app::updater_public_key);
}

asio::awaitable<Result<std::string>> fetch_package(app::App& app, const Release& release, PackageProgress progress)
{
    auto api = app.try_state<Api>();
    if (!api)
        co_return Error(ErrorCode::failed, "нет связи с сайтом");
    auto url = Url::parse(release.package_url);
    if (!url)
        co_return Error("ссылка на пакет обновления не по https");
    llm::RedirectRequest request{.method = "GET", .url = std::move(*url), .headers = {}, .body = std::nullopt};

    auto reading = read_package(*api->client(), std::move(request), std::move(progress));
    auto limited = within_limit(std::move(reading), app.timing().update_download_limit);
    auto package = co_await std::move(limited);
    if (!package)
        co_return Error(ErrorCode::timed_out, "сайт не ответил вовремя");
    co_return std::move(*package);
}

asio::awaitable<Result<std::string>> download_package(app::App& app, const Release& release)
{
    auto fetching = fetch_package(app, release);
    Result<std::string> package = co_await std::move(fetching);
    if (!package)
        co_return package;
    // Hashing a large package takes a while: not on the runtime's threads.
    const std::string& bytes = *package;
    auto verify = [&release, &bytes] { return verify_package(release, bytes); };
    auto verified = co_await run_blocking_result(app.runtime(), verify);
    if (!verified)
        co_return std::move(verified).error();
    co_return package;
}

Result<void> verify_package(const Release& release, std::string_view package)
{
    if (auto verified = verify_minisign(updater_key(), release.signature, package, release.version); !verified)
        return verified;
    return check_program_for_this_machine(package);
}

Result<void> install_package(const std::filesystem::path& program, const Release& release, std::string_view package)
{
    if (auto verified = verify_package(release, package); !verified)
        return verified;
    return replace_program(program, package);
}

}  // namespace kavra::site::update
