/*
 * Keeps no ranges of its own: the verdict is whatever `is_internal_address` returns.
 */
#include "agent/tools/web/address_policy.hpp"

#include "agent/tools/web/internal_address.hpp"

namespace kavra::agent::web {

bool InternalRangesPolicy::is_internal(const boost::asio::ip::address& address) const
{
    return is_internal_address(address);
}

}  // namespace kavra::agent::web
