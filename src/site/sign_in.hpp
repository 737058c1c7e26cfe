#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/call.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

// Signing in to the service's site in the system browser: a proof-key exchange with a
// one-shot loopback listener for the browser's way back.
namespace kavra::site {

// The running sign-in that every `auth_login` of the moment shares. Thread-safe.
class PendingSignIn {
public:
    explicit PendingSignIn(boost::asio::any_io_executor executor);

    // Fires the cancel signal from any thread. A signal that nobody waits for yet is kept and
    // ends the next wait at once; firing twice keeps one.
    void cancel();
    // Waits for the cancel signal; the sign-in task alone waits on it.
    boost::asio::awaitable<void> cancelled();

    // The sign-in page address, once the site has sent it.
    std::optional<std::string> url() const;
    void set_url(std::string url);

    // Fills the shared outcome once and wakes every waiter.
    void finish(Result<Json> outcome);
    // Waits until the outcome is filled and gives a copy.
    boost::asio::awaitable<Result<Json>> outcome();

private:
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    Signal cancel_;
    Signal done_;  // closed when the outcome is filled
    mutable std::mutex mutex_;
    std::optional<std::string> url_;
    std::optional<Result<Json>> outcome_;
};

// The name this computer is listed under on the site: the host name trimmed, its first 80
// characters; "LocalHost" when it cannot be read or is not valid text, "Компьютер с Linux"
// when nothing is left after trimming.
std::string device_name(const std::optional<std::string>& host_name);
// The host name as the system reports it, or none.
std::optional<std::string> system_host_name();

// The S256 challenge of a verifier: URL-safe Base64 without padding of its SHA-256 digest.
std::string pkce_challenge(std::string_view verifier);

// Opens an address in the system's default browser through the desktop's opener, off the
// window's thread; returns at once. Nothing opens without a desktop; a failure to open shows as
// a notification.
void open_url_external(host::App& app, const std::string& url);

// One whole sign-in: the user record (null when the site sent none) or the Russian reason it
// ended ("cancelled" when `auth_cancel` stopped it).
boost::asio::awaitable<Result<Json>> sign_in_with_browser(host::App& app, PendingSignIn& pending);

// The commands: `auth_login` starts or joins the sign-in and replies with its outcome;
// `auth_cancel` stops the running one, if any.
Result<host::ReplyTask> auth_login(host::Call& call);
Result<Json> auth_cancel(host::Call& call);

}  // namespace kavra::site
