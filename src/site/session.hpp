#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/credentials.hpp"
#include "core/json.hpp"

namespace kavra::host {
class App;
}

namespace kavra::site {

class PendingSignIn;

// The user's sign-in on the service's site. Token and user are one login under one lock, so
// a status never mixes two moments; the running browser sign-in sits under a lock of its
// own. No lock is held across a file write, an event or a wait. Safe from any thread.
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
    // The stored user record, or none when signed out or the site sent none.
    std::optional<Json> user() const;

    // The sign-in status as the windows see it: `signedIn`, `user`, `offline`, in that order.
    OrderedJson status(bool offline) const;
    // Writes the current login (none when signed out) to the credentials store. A store that
    // cannot be written gives one line "сессия: {error}" on the standard error stream; memory
    // stays as it is. Blocks on the file write.
    void save();

    // Takes a new login (replacing any), saves it and always emits "auth:changed" with the new
    // status. Blocks on the file write: asynchronous callers run it on the blocking pool.
    void sign_in(host::App& app, std::string token, std::optional<Json> user);

    // Forgets the login: clears token and user, writes the session to the credentials store
    // (which then holds no login), and, only when a token had been held, emits "auth:changed"
    // to every window with the new status (offline false). The event is sent even when the
    // store cannot be written. Never fails. Blocks on the file write.
    void sign_out(host::App& app);

    // `sign_out`, but only while the session still holds exactly `token`: a login made after
    // that token was sent stays. The comparison and the clearing are one step.
    void sign_out_if_token(host::App& app, const std::string& token);

    // Replaces the user record and saves it, only while the session still holds `token`. No
    // event. Blocks on the file write.
    void refresh_user(const std::string& token, Json user);

    // The running browser sign-in: joins the one that runs (`began` false) or registers
    // `fresh` as the running one (`began` true).
    std::shared_ptr<PendingSignIn> join_or_begin(std::shared_ptr<PendingSignIn> fresh, bool& began);
    // Takes the running sign-in out, leaving none; null when none runs.
    std::shared_ptr<PendingSignIn> take_pending();
    // Clears the running sign-in only while it is still `ended`, not one that replaced it.
    void end_pending(const PendingSignIn* ended);

private:
    std::shared_ptr<Credentials> credentials_;
    mutable std::mutex mutex_;
    std::optional<KavraLogin> login_;
    std::mutex pending_mutex_;
    std::shared_ptr<PendingSignIn> pending_;
};

}  // namespace kavra::site
