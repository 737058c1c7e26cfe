#pragma once

#include <boost/asio/ip/address.hpp>

namespace kavra::agent::web {

// Which addresses WebFetch refuses to connect to. Injected so tests can call their own
// loopback servers "public"; the program always uses InternalRangesPolicy.
class AddressPolicy {
public:
    virtual ~AddressPolicy() = default;
    virtual bool is_internal(const boost::asio::ip::address& address) const = 0;
};

// The program's policy: `is_internal_address`.
class InternalRangesPolicy final : public AddressPolicy {
public:
    bool is_internal(const boost::asio::ip::address& address) const override;
};

}  // namespace kavra::agent::web
