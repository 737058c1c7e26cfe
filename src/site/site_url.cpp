/*
 * Builds addresses on the site and classifies hosts. Both builders join first and judge the parsed
 * result, since parsing can change what a path means, for example by resolving dot segments.
 */
#include "site/site_url.hpp"

#include "site/api.hpp"

namespace kavra::site {

Url site_url(const Url& site, std::string_view path)
{
    // With two slashes kept, //other/x would name the host `other`; stripped and given one slash,
    // it stays a path on the site.
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    auto joined = Url::parse("/" + std::string(path), site);
    if (!joined || !site::same_origin(site, *joined))
        return site;
    return std::move(*joined);
}

std::optional<Url> api_url(const Url& site, std::string_view path)
{
    if (!path.starts_with("/api/") || path.find('\\') != std::string_view::npos)
        return std::nullopt;
    auto joined = Url::parse(path, site);
    if (!joined || !site::same_origin(site, *joined) || !joined->pathname().starts_with("/api/"))
        return std::nullopt;
    return std::move(*joined);
}

std::optional<Url> api_url(const Api& api, std::string_view path)
{
    return api_url(api.url(), path);
}

std::string origin_string(const Url& url)
{
    return url.origin_string();
}

bool same_origin(const Url& site, const Url& other)
{
    if (kavra::same_origin(site, other))
        return true;
    if (!site.host() || !other.host() || site.scheme() != other.scheme())
        return false;
    const UrlHost& own = *site.host();
    const UrlHost& theirs = *other.host();
    return own.kind == UrlHostKind::domain && theirs.kind == UrlHostKind::domain && theirs.text == "www." + own.text;
}

bool is_loopback_host(const Url& url)
{
    if (!url.host())
        return false;
    const UrlHost& host = *url.host();
    switch (host.kind) {
    case UrlHostKind::ipv4:
        return (host.ipv4 >> 24) == 127;
    case UrlHostKind::ipv6: {
        static constexpr std::array<std::uint16_t, 8> loopback{0, 0, 0, 0, 0, 0, 0, 1};
        return host.ipv6 == loopback;
    }
    case UrlHostKind::domain:
        // An exact match, so a name under localhost does not count.
        return host.text == "localhost";
    default:
        return false;
    }
}

}  // namespace kavra::site
