/*
 * Turns a host name into a list of IP addresses without blocking the coroutine that asks. The
 * blocking system call runs as a job on the executor given to the constructor, while the caller
 * waits on a channel. Both sides share one heap object holding the result and the channel, so it
 * lives until the later of the two lets go. The job stores the result first and signals second;
 * the coroutine reads it only after the signal.
 */
#include "agent/tools/web/resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

namespace kavra::agent::web {

namespace asio = boost::asio;
using Addresses = std::vector<asio::ip::address>;

namespace {

Result<Addresses> look_up(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the system may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) {
        // For this status the real cause is in errno, so it must be read before another call
        // changes it.
        if (status == EAI_SYSTEM)
            return Error(ErrorCode::not_found, system_text(errno));
        return Error(ErrorCode::not_found, ::gai_strerror(status));
    }
    Addresses addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        asio::ip::address address;
        if (entry->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            // The socket structure holds network byte order, while address_v4 takes a host-order
            // integer.
            address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
        } else if (entry->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::copy_n(in6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
            // The scope id is part of equality, so one link-local address on two interfaces stays
            // as two entries.
            address = asio::ip::address_v6(bytes, in6->sin6_scope_id);
        } else {
            continue;
        }
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

// One look-up, shared by the pool's job and the waiting coroutine, so either may go first.
struct Lookup {
    // The capacity of one keeps the signal when the job finishes before the coroutine starts to
    // wait; with zero, try_send would fail and the wait would never end.
    explicit Lookup(asio::any_io_executor executor)
        : done(std::move(executor), 1)
    {
    }
    std::mutex mutex;
    std::optional<Result<Addresses>> result;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

}  // namespace

SystemResolver::SystemResolver(asio::any_io_executor blocking)
    : blocking_(std::move(blocking))
{
}

asio::awaitable<Result<Addresses>> SystemResolver::resolve(std::string host, std::uint16_t port)
{
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    asio::post(blocking_, [lookup, host, port] {
        auto result = look_up(host, port);
        {
            std::lock_guard held(lookup->mutex);
            lookup->result = std::move(result);
        }
        lookup->done.try_send(boost::system::error_code());
    });
    // as_tuple returns the error code instead of throwing, so a cancelled wait can be turned into
    // the exception that callers expect.
    auto [ec] = co_await lookup->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec)
        throw boost::system::system_error(asio::error::operation_aborted, "name look-up");
    std::optional<Result<Addresses>> result;
    {
        std::lock_guard held(lookup->mutex);
        result = std::move(lookup->result);
    }
    co_return std::move(*result);
}

}  // namespace kavra::agent::web
