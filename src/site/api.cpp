#include "site/api.hpp"

#include <cstdlib>

#include "core/test_switches.hpp"
#include "platform/platform_name.hpp"

namespace kavra::site {

std::string configured_site_address()
{
    if (test_switches_on()) {
        if (const char* env = std::getenv("KAVRA_SITE"); env && *env)
            return env;
    }
    return std::string(default_site_address);
}

Result<std::string> parse_site_address(std::string_view text)
{
    auto refused = [] { return Error(ErrorCode::failed, "адрес сайта"); };
    std::string_view rest;
    bool secure = false;
    if (text.starts_with("https://")) {
        rest = text.substr(8);
        secure = true;
    } else if (text.starts_with("http://")) {
        rest = text.substr(7);
    } else {
        return refused();
    }
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || !text.ends_with('/'))
        return refused();
    std::string_view host = rest.substr(0, slash);
    if (host.find_first_of("@?# \\") != std::string_view::npos)
        return refused();
    if (!secure) {
        auto colon = host.rfind(':');
        std::string_view name = colon == std::string_view::npos ? host : host.substr(0, colon);
        if (name != "127.0.0.1" && name != "localhost" && name != "[::1]")
            return refused();
    }
    return std::string(text);
}

std::string user_agent(std::string_view version)
{
    return "Kavra-Desktop/" + std::string(version) + " (" + std::string(platform::platform_name) + ")";
}

Api::Api(std::string site_address, std::string_view version)
    : site_(std::move(site_address))
    , user_agent_(site::user_agent(version))
{
}

}  // namespace kavra::site
