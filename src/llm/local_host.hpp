#pragma once

namespace kavra {
class Url;
}

namespace kavra::llm {

// True when the URL's host is on the user's machine or network: "localhost", a name ending in
// ".localhost" or ".local" (any letter case), a private, loopback or link-local IPv4 address
// (10/8, 127/8, 172.16/12, 192.168/16, 169.254/16), or the IPv6 addresses ::1, fc00::/7 and
// fe80::/10. Everything else, and a URL without a host, is not local.
bool is_local_host(const Url& url);

}  // namespace kavra::llm
