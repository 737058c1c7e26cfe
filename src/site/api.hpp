#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kavra::site {

// The product's site root. Test programs may replace it with KAVRA_SITE (a server on 127.0.0.1).
inline constexpr std::string_view default_site_address = "https://kavra.app/";

// The site address start-up uses: the default, or KAVRA_SITE in a program linked with the test
// switches on (see test_switches_on); the program users run never reads it.
std::string configured_site_address();

// Checks the form of a site root address: absolute http(s) with a host and a path that ends
// with "/" (plain http only on a loopback host, for tests). Fails with "адрес сайта".
Result<std::string> parse_site_address(std::string_view text);

// The service-account site state: its address and the HTTP client made at start-up. The
// client and the table of open message streams arrive with the site work.
class Api {
public:
    Api(std::string site_address, std::string_view version);

    const std::string& site() const { return site_; }
    const std::string& user_agent() const { return user_agent_; }

private:
    std::string site_;
    std::string user_agent_;
};

// The web views' downloads in progress.
class Downloads {
public:
    Downloads() = default;

private:
    std::mutex mutex_;
};

// "Kavra-Desktop/{version} ({platform})".
std::string user_agent(std::string_view version);

}  // namespace kavra::site
