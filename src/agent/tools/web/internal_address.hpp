#pragma once

#include <boost/asio/ip/address.hpp>

namespace kavra::agent::web {

// Whether an address belongs to this machine, a private or shared network, link-local or
// multicast use, or a reserved block: the addresses WebFetch never connects to. IPv4-mapped
// (::ffff:a.b.c.d), NAT64 (64:ff9b::/96) and 6to4 (2002::/16) addresses are judged by the IPv4
// address they carry, so no IPv6 spelling reaches an internal IPv4 host.
bool is_internal_address(const boost::asio::ip::address& address);

}  // namespace kavra::agent::web
