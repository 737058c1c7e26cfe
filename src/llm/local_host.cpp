/*
 * Judges the host by the kind the URL gives it: names by their text, addresses by their network
 * prefix. Names are not resolved, so one that merely points to a private address is not local.
 */
#include "llm/local_host.hpp"

#include "core/text.hpp"
#include "core/url.hpp"

namespace kavra::llm {

namespace {

bool in_ipv4_net(std::uint32_t address, std::uint32_t net, int bits)
{
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (address & mask) == net;
}

}  // namespace

bool is_local_host(const Url& url)
{
    const auto& host = url.host();
    if (!host)
        return false;
    switch (host->kind) {
    case UrlHostKind::domain:
    case UrlHostKind::opaque: {
        const std::string name = text::to_lower(host->text);
        return name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local");
    }
    case UrlHostKind::ipv4: {
        const std::uint32_t a = host->ipv4;
        return in_ipv4_net(a, 0x0A000000, 8) || in_ipv4_net(a, 0x7F000000, 8) || in_ipv4_net(a, 0xAC100000, 12)
            || in_ipv4_net(a, 0xC0A80000, 16) || in_ipv4_net(a, 0xA9FE0000, 16);
    }
    case UrlHostKind::ipv6: {
        const auto& p = host->ipv6;
        const bool loopback = p == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
        return loopback || (p[0] & 0xFE00) == 0xFC00 || (p[0] & 0xFFC0) == 0xFE80;
    }
    case UrlHostKind::empty:
        return false;
    }
    return false;
}

}  // namespace kavra::llm
