/*
 * Keeps the login in memory as the working state and mirrors it into the credentials store after
 * changes. The changing methods share one pattern: alter the login under its lock, release it,
 * save, and then, except for a refreshed user, tell the windows. Methods that act for an earlier
 * request compare tokens first, so a late answer cannot touch a sign-in with another token. A
 * pending sign-in is kept apart, under a second lock.
 */
#include "site/session.hpp"

#include <cstdio>
#include <utility>

#include "host/app.hpp"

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
    // A stored token that is too short counts as signed out; the store itself is not changed here.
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

std::optional<Json> Session::user() const
{
    std::lock_guard held(mutex_);
    if (!login_ || login_->user.is_null())
        return std::nullopt;
    return login_->user;
}

OrderedJson Session::status(bool offline) const
{
    std::optional<KavraLogin> login;
    {
        std::lock_guard held(mutex_);
        login = login_;
    }
    OrderedJson status = OrderedJson::object();
    status["signedIn"] = login.has_value();
    status["user"] = login ? OrderedJson(login->user) : OrderedJson(nullptr);
    status["offline"] = offline;
    return status;
}

void Session::save()
{
    std::optional<KavraLogin> login;
    {
        std::lock_guard held(mutex_);
        login = login_;
    }
    if (!credentials_)
        return;
    // The credentials store takes its own lock; ours is released by now, so the two are
    // never held together.
    if (auto saved = credentials_->set_login(std::move(login)); !saved) {
        // A failed save is only logged: the login in memory stays in force for this run.
        const std::string line = "сессия: " + saved.error().message + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

void Session::sign_in(host::App& app, std::string token, std::optional<Json> user)
{
    {
        std::lock_guard held(mutex_);
        login_ = KavraLogin{.token = std::move(token), .user = user ? std::move(*user) : Json(nullptr)};
    }
    // save() and status() take mutex_ themselves, so the block above has to release it first.
    save();
    app.emit_text("auth:changed", dump_compact(status(false)));
}

void Session::sign_out(host::App& app)
{
    std::optional<KavraLogin> old;
    {
        std::lock_guard held(mutex_);
        old = std::exchange(login_, std::nullopt);
    }
    save();
    // Signing out twice (two calls that saw the same 401) tells the windows only once.
    if (old)
        app.emit_text("auth:changed", dump_compact(status(false)));
}

void Session::sign_out_if_token(host::App& app, const std::string& token)
{
    {
        std::lock_guard held(mutex_);
        // Compared and cleared under one lock, so no sign-in can slip in between and be wiped.
        if (!login_ || login_->token != token)
            return;
        login_.reset();
    }
    save();
    app.emit_text("auth:changed", dump_compact(status(false)));
}

void Session::refresh_user(const std::string& token, Json user)
{
    {
        std::lock_guard held(mutex_);
        if (!login_ || login_->token != token)
            return;
        login_->user = std::move(user);
    }
    save();
}

std::shared_ptr<PendingSignIn> Session::join_or_begin(std::shared_ptr<PendingSignIn> fresh, bool& began)
{
    std::lock_guard held(pending_mutex_);
    // When a sign-in is already pending, `fresh` is dropped and the caller gets the existing one.
    began = !pending_;
    if (began)
        pending_ = std::move(fresh);
    return pending_;
}

std::shared_ptr<PendingSignIn> Session::take_pending()
{
    std::lock_guard held(pending_mutex_);
    return std::exchange(pending_, nullptr);
}

void Session::end_pending(const PendingSignIn* ended)
{
    std::lock_guard held(pending_mutex_);
    // Compared by address, so a sign-in that ends late leaves its successor in place.
    if (pending_.get() == ended)
        pending_.reset();
}

}  // namespace kavra::site
