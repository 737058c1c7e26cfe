#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/credentials.hpp"

namespace kavra::site {

// The user's sign-in on the service's site. Holds the login under its own lock; every
// reader gets a copy. Safe to use from any thread.
class Session {
public:
    // Tokens shorter than this are not restored at start: the stored login counts as none.
    static constexpr std::size_t min_token_bytes = 20;

    Session(std::shared_ptr<Credentials> credentials, std::optional<KavraLogin> login);

    // The session restored from the credentials store: its stored login when the token has at
    // least `min_token_bytes` bytes; otherwise (no login, a short token, a file that cannot be
    // read) signed out. Nothing is reported.
    static std::shared_ptr<Session> restore(std::shared_ptr<Credentials> credentials);

    // The current session token, or none when signed out. Never fails.
    std::optional<std::string> token() const;

private:
    std::shared_ptr<Credentials> credentials_;
    mutable std::mutex mutex_;
    std::optional<KavraLogin> login_;
};

}  // namespace kavra::site
