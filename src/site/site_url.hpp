#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/url.hpp"

// Addresses on the service's site, all derived from the site address of the `Api` state so
// that nothing built from outside input can leave the site's origin.
namespace kavra::site {

class Api;

// The path resolved against the site address, with its leading "/" characters replaced by
// exactly one; the site address itself when the result does not parse or leaves the site's
// origin.
Url site_url(const Url& site, std::string_view path);

// A site API address: the path must start with "/api/" and hold no "\"; the joined address
// must keep the site's origin and a path under "/api/" (so "/api/../x" is refused). None
// otherwise, and when the site address itself does not parse.
std::optional<Url> api_url(const Url& site, std::string_view path);
std::optional<Url> api_url(const Api& api, std::string_view path);

// "scheme://host" plus ":port" when it is not the scheme's default; "null" for an opaque
// origin.
std::string origin_string(const Url& url);

// Whether two addresses share an origin is `kavra::same_origin` of core/url.hpp.

}  // namespace kavra::site
