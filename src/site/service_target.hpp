#pragma once

#include "core/result.hpp"
#include "llm/provider_target.hpp"

namespace kavra::site {

class Api;
class Session;

// Where a model call through the user's account goes: the site's "/api/app/messages" in the
// Anthropic format, with the session cookie and the site's Origin. The first failure is the
// result: "Войдите в аккаунт Кавра — «Войти» внизу слева" (signed out), "неверный адрес сайта",
// "повреждена сессия входа — войдите снова" (a token that cannot go in a header).
Result<llm::ProviderTarget> service_target(const Session& session, const Api& api);

}  // namespace kavra::site
