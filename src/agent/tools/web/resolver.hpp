#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kavra::agent::web {

// Name look-up for WebFetch. Injected so tests can give names to their loopback servers; the
// program always uses SystemResolver.
class Resolver {
public:
    virtual ~Resolver() = default;
    // Every address of `host` for a TCP connection to `port`, in the order the system gives
    // them, without duplicates. Fails with the look-up's own text ("Name or service not
    // known"). A cancelled wait throws `boost::system::system_error` (operation aborted).
    virtual boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> resolve(std::string host,
                                                                                          std::uint16_t port) = 0;
};

// getaddrinfo on a pool for blocking work. A look-up cannot be interrupted once it runs, so a
// cancelled wait returns at once and the look-up finishes on its own, its answer dropped.
class SystemResolver final : public Resolver {
public:
    explicit SystemResolver(boost::asio::any_io_executor blocking);

    boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> resolve(std::string host,
                                                                                  std::uint16_t port) override;

private:
    boost::asio::any_io_executor blocking_;
};

}  // namespace kavra::agent::web
