#include "site/site_url.hpp"

#include "site/api.hpp"

namespace kavra::site {

Url site_url(const Url& site, std::string_view path)
{
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    auto joined = Url::parse("/" + std::string(path), site);
    if (!joined || !same_origin(*joined, site))
        return site;
    return std::move(*joined);
}

std::optional<Url> api_url(const Url& site, std::string_view path)
{
    if (!path.starts_with("/api/") || path.find('\\') != std::string_view::npos)
        return std::nullopt;
    auto joined = Url::parse(path, site);
    if (!joined || !same_origin(*joined, site) || !joined->pathname().starts_with("/api/"))
        return std::nullopt;
    return std::move(*joined);
}

std::optional<Url> api_url(const Api& api, std::string_view path)
{
    auto site = Url::parse(api.site());
    if (!site)
        return std::nullopt;
    return api_url(*site, path);
}

std::string origin_string(const Url& url)
{
    return url.origin_string();
}

}  // namespace kavra::site
