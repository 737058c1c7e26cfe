#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kavra {

enum class UrlHostKind {
    domain,  // an ASCII domain after IDNA processing, lower case
    ipv4,
    ipv6,
    opaque,  // the host of a URL whose scheme is not special, percent-encoded as written
    empty,   // an empty host, as in "file:///x" or "sc://"
};

// A parsed host. `text` holds the domain or opaque host; the address members hold the
// numbers of an IP address (IPv6 as eight 16-bit pieces, most significant first).
struct UrlHost {
    UrlHostKind kind = UrlHostKind::empty;
    std::string text;
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6{};

    // The host as a URL writes it: IPv6 in brackets with its longest zero run compressed.
    std::string serialize() const;

    bool operator==(const UrlHost&) const = default;
};

// How a host is read: the hosts of special schemes (http, https, ws, wss, ftp, file) are
// domains or IP addresses; the hosts of other schemes are opaque unless bracketed IPv6.
enum class HostSyntax { special, opaque };

// Parses the host part of a URL as written (percent-encoded bytes allowed). Fails with
// ErrorCode::invalid_argument on forbidden code points, a domain that IDNA refuses, a name
// that ends in a number but is no valid IPv4 address, or a malformed IPv6 address.
Result<UrlHost> parse_url_host(std::string_view input, HostSyntax syntax);

// The dotted-decimal and the compressed IPv6 forms (without brackets).
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace kavra
