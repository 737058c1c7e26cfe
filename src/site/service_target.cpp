/*
 * Builds the target for a model call through the signed-in account, checking the token, the
 * address and the cookie in turn and returning at the first failure.
 */
#include "site/service_target.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "site/api.hpp"
#include "site/session.hpp"
#include "site/site_url.hpp"

namespace kavra::site {

namespace {

constexpr std::string_view service_path = "/api/app/messages";

}  // namespace

Result<llm::ProviderTarget> service_target(const Session& session, const Api& api)
{
    // This is a copy, so a sign-out from here on does not change the cookie being built.
    auto token = session.token();
    if (!token)
        return Error(ErrorCode::failed, "Войдите в аккаунт Кавра — «Войти» внизу слева");
    const Url& site = api.url();
    std::optional<Url> endpoint = api_url(site, service_path);
    if (!endpoint)
        return Error(ErrorCode::failed, "неверный адрес сайта");
    std::string cookie = "oxq_session=" + *token;
    // The check comes before the cookie is moved into the headers below.
    if (!http::is_valid_header_value(cookie))
        return Error(ErrorCode::failed, "повреждена сессия входа — войдите снова");
    llm::ProviderTarget target{.base_url = std::move(*endpoint), .format = llm::ApiFormat::anthropic, .exact = true};
    target.extra_headers.set("Cookie", http::HeaderValue{std::move(cookie), true});
    target.extra_headers.set("Origin", origin_string(site));
    return target;
}

}  // namespace kavra::site
