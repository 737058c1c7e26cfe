#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/credentials.hpp"
#include "core/json.hpp"

namespace kavra::app {
class App;
}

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

    // Forgets the login: clears token and user, writes the session to the credentials store
    // (which then holds no login), and, only when a token had been held, emits "auth:changed"
    // to every window with the new status {"signedIn","user","offline"} (offline false).
    // A store that cannot be written gives one line "сессия: {error}" on the standard error
    // stream; the session stays signed out in memory and the event is still sent. Never
    // fails. Blocks on the file write: asynchronous callers run it on the blocking pool.
    void sign_out(app::App& app);

private:
    // The sign-in status as the windows see it: `signedIn`, `user`, `offline`, in that order.
    OrderedJson status(bool offline) const;
    // Writes the current login (none when signed out) to the credentials store.
    void save();

    std::shared_ptr<Credentials> credentials_;
    mutable std::mutex mutex_;
    std::optional<KavraLogin> login_;
};

}  // namespace kavra::site
