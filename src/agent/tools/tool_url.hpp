#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavra::agent {

// The host of a URL that a tool was given: the text with surrounding white space removed,
// parsed as an absolute URL; its host name in lower case (IPv6 in brackets), or nothing when
// the text does not parse or the URL has no host or an empty one. The Browser and WebFetch
// allow rules match on this value.
std::optional<std::string> url_host(std::string_view text);

}  // namespace kavra::agent
