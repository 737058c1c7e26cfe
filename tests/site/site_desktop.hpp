#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/credentials.hpp"
#include "core/timing.hpp"
#include "site/session.hpp"
#include "support/fake_desktop.hpp"

namespace kavra::test {

// The token a signed-in test program starts with.
inline const std::string site_test_token = std::string(24, 't');

// The waits a program announced before each retry of a site stream, in order.
struct RetryWaits {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> seen;

    std::vector<std::chrono::milliseconds> all()
    {
        std::lock_guard held(mutex);
        return seen;
    }
};

// Timing for site tests: stream retries of 2, 4, … ms capped at 15 ms (the product's seconds
// as milliseconds), each recorded in `waits`.
inline Timing site_test_timing(const std::shared_ptr<RetryWaits>& waits)
{
    Timing timing = Timing::defaults();
    timing.main_window_show_delay = std::chrono::seconds(3600);
    timing.site_stream_retry_step = std::chrono::milliseconds(2);
    timing.site_stream_retry_cap = std::chrono::milliseconds(15);
    timing.on_site_retry_wait = [waits](std::chrono::milliseconds wait) {
        std::lock_guard held(waits->mutex);
        waits->seen.push_back(wait);
    };
    return timing;
}

// The desktop program with fake facilities, its site at `site`, signed in unless told not to.
inline FakeDesktop::Options site_desktop_options(const std::string& site, bool signed_in, Timing timing)
{
    FakeDesktop::Options options;
    options.site = site;
    options.timing = std::move(timing);
    options.before_start = [signed_in](const std::filesystem::path& home) {
        if (!signed_in)
            return;
        Credentials credentials(home / ".credentials.json");
        (void)credentials.set_login(KavraLogin{.token = site_test_token, .user = Json{{"name", "Аня"}}});
    };
    return options;
}

inline std::optional<std::string> session_token(FakeDesktop& desktop)
{
    auto session = desktop.app().try_state<site::Session>();
    return session ? session->token() : std::nullopt;
}

}  // namespace kavra::test
