/*
 * Checks is_internal_address against a table of literal addresses, with blocks tested at their
 * edges and just outside them. The rows go through Boost's parser to the function, and the answer
 * is compared with the flag in the row. Nothing here opens a connection, so the rows are
 * independent and their order is free.
 */
#include "agent/tools/web/internal_address.hpp"

#include <gtest/gtest.h>

namespace kavra::agent::web {
namespace {

TEST(InternalAddress, EveryRangeBoundary)
{
    struct Row {
        const char* address;
        bool internal;
    };
    const Row rows[] = {
        // IPv4, each block's first and last address with its neighbours outside.
        {"0.0.0.0", true},
        {"0.255.255.255", true},
        {"1.0.0.0", false},
        {"9.255.255.255", false},
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"11.0.0.0", false},
        {"100.63.255.255", false},
        {"100.64.0.0", true},
        {"100.127.255.255", true},
        {"100.128.0.0", false},
        {"126.255.255.255", false},
        {"127.0.0.0", true},
        {"127.0.0.1", true},
        {"127.255.255.255", true},
        {"128.0.0.0", false},
        {"169.253.255.255", false},
        {"169.254.0.0", true},
        {"169.254.255.255", true},
        {"169.255.0.0", false},
        {"172.15.255.255", false},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"191.255.255.255", false},
        {"192.0.0.0", true},
        {"192.0.0.255", true},
        {"192.0.1.0", false},
        {"192.167.255.255", false},
        {"192.168.0.0", true},
        {"192.168.255.255", true},
        {"192.169.0.0", false},
        {"198.17.255.255", false},
        {"198.18.0.0", true},
        {"198.19.255.255", true},
        {"198.20.0.0", false},
        {"223.255.255.255", false},
        {"224.0.0.0", true},
        {"239.255.255.255", true},
        {"240.0.0.0", true},
        {"255.255.255.254", true},
        {"255.255.255.255", true},
        {"8.8.8.8", false},
        // IPv6: IPv4-compatible ::/96 with :: and ::1, and what lies just past it.
        {"::", true},
        {"::1", true},
        {"::2", true},
        {"::ffff:ffff", true},
        {"::1:0:0", false},
        {"::fffe:ffff:ffff", false},
        // IPv4-mapped: by the embedded address.
        {"::ffff:8.8.8.8", false},
        {"::ffff:10.0.0.1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:9.255.255.255", false},
        {"::ffff:255.255.255.255", true},
        // NAT64 and 6to4: by the embedded address; next to them, plain public addresses.
        {"64:ff9b::7f00:1", true},
        {"64:ff9b::a00:1", true},
        {"64:ff9b::808:808", false},
        {"64:ff9a:ffff:ffff:ffff:ffff:7f00:1", false},
        {"64:ff9b::1:7f00:1", false},
        {"2002:7f00:1::", true},
        {"2002:c0a8:101::1", true},
        {"2002:808:808::", false},
        {"2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"2003::", false},
        {"2001:4860:4860::8888", false},
        // Unique local, link-local, site-local, multicast.
        {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"fc00::", true},
        {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"fe00::", false},
        {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"fe80::", true},
        {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"fec0::", true},
        {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"ff00::", true},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    };
    for (const Row& row : rows) {
        // The trace puts the address into a failure message, which otherwise would show just two
        // booleans. The parser throws on a malformed literal, so a typing slip in the table fails
        // the test instead of passing unnoticed.
        SCOPED_TRACE(row.address);
        EXPECT_EQ(is_internal_address(boost::asio::ip::make_address(row.address)), row.internal);
    }
}

}  // namespace
}  // namespace kavra::agent::web
