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
// otherwise.
std::optional<Url> api_url(const Url& site, std::string_view path);
std::optional<Url> api_url(const Api& api, std::string_view path);

// "scheme://host" plus ":port" when it is not the scheme's default; "null" for an opaque
// origin.
std::string origin_string(const Url& url);

// Whether `other` belongs to the site: the same tuple origin, or, one way only, the same
// scheme on the host "www." + the site's host with any port (the site's pages may live on
// its "www." name). A site on "www.H" does not take "H". Navigation between windows keeps
// the plain tuple rule of `kavra::same_origin`.
bool same_origin(const Url& site, const Url& other);

// Whether the URL's host is a loopback one: 127.0.0.0/8, ::1 or "localhost".
bool is_loopback_host(const Url& url);

}  // namespace kavra::site
