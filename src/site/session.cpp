#include "site/session.hpp"

#include <utility>

namespace kavra::site {

Session::Session(std::shared_ptr<Credentials> credentials, std::optional<KavraLogin> login)
    : credentials_(std::move(credentials))
    , login_(std::move(login))
{
}

std::shared_ptr<Session> Session::restore(std::shared_ptr<Credentials> credentials)
{
    std::optional<KavraLogin> login;
    if (credentials)
        login = credentials->login();
    if (login && login->token.size() < min_token_bytes)
        login.reset();
    return std::make_shared<Session>(std::move(credentials), std::move(login));
}

std::optional<std::string> Session::token() const
{
    std::lock_guard held(mutex_);
    if (!login_)
        return std::nullopt;
    return login_->token;
}

}  // namespace kavra::site
