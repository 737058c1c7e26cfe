#include "agent/tools/web/internal_address.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kavra::agent::web {

namespace {

using Bytes = std::array<std::uint8_t, 16>;

enum class Verdict {
    internal,
    embedded,  // judge the IPv4 address at `offset` instead
};

struct Range {
    Bytes prefix;
    int bits;
    Verdict verdict;
    std::size_t offset = 0;
};

// An IPv4 block as its IPv4-mapped IPv6 block, so one table holds both families.
constexpr Range v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits)
{
    return Range{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, 96 + bits, Verdict::internal};
}

constexpr Range v6(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits)
{
    return Range{{a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, bits, Verdict::internal};
}

// Every internal block; the first that holds an address decides.
constexpr std::array ranges = {
    v4(0, 0, 0, 0, 8),         // "this network"
    v4(10, 0, 0, 0, 8),        // private
    v4(100, 64, 0, 0, 10),     // carrier-grade NAT
    v4(127, 0, 0, 0, 8),       // loopback
    v4(169, 254, 0, 0, 16),    // link-local
    v4(172, 16, 0, 0, 12),     // private
    v4(192, 0, 0, 0, 24),      // protocol assignments
    v4(192, 168, 0, 0, 16),    // private
    v4(198, 18, 0, 0, 15),     // benchmarking
    v4(224, 0, 0, 0, 4),       // multicast
    v4(240, 0, 0, 0, 4),       // reserved, with the broadcast address 255.255.255.255
    Range{{}, 96, Verdict::internal},  // IPv4-compatible, with :: and ::1
    v6(0xfc, 0x00, 0, 0, 7),   // unique local
    v6(0xfe, 0x80, 0, 0, 10),  // link-local
    v6(0xfe, 0xc0, 0, 0, 10),  // site-local (deprecated, still routed inside some networks)
    v6(0xff, 0x00, 0, 0, 8),   // multicast
    Range{{0x00, 0x64, 0xff, 0x9b}, 96, Verdict::embedded, 12},  // NAT64
    Range{{0x20, 0x02}, 16, Verdict::embedded, 2},               // 6to4
};

bool in_range(const Bytes& address, const Range& range)
{
    int bits = range.bits;
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((address[i] & mask) != (range.prefix[i] & mask))
            return false;
    }
    return true;
}

Bytes mapped(const std::uint8_t* v4_bytes)
{
    Bytes out{};
    out[10] = 0xff;
    out[11] = 0xff;
    for (std::size_t i = 0; i < 4; ++i)
        out[12 + i] = v4_bytes[i];
    return out;
}

bool is_internal(const Bytes& address)
{
    for (const Range& range : ranges) {
        if (!in_range(address, range))
            continue;
        if (range.verdict == Verdict::internal)
            return true;
        // The embedded address is an IPv4 one, so the second look ends in the IPv4 blocks.
        return is_internal(mapped(address.data() + range.offset));
    }
    return false;
}

}  // namespace

bool is_internal_address(const boost::asio::ip::address& address)
{
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return is_internal(mapped(bytes.data()));
    }
    const auto bytes = address.to_v6().to_bytes();
    Bytes copy{};
    for (std::size_t i = 0; i < copy.size(); ++i)
        copy[i] = bytes[i];
    return is_internal(copy);
}

}  // namespace kavra::agent::web
