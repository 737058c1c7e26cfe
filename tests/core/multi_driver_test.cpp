#include <gtest/gtest.h>

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/http/multi_driver.hpp"

namespace kavra::http {
namespace {

namespace asio = boost::asio;

// A transfer cancelled just before its context is torn down: the posted stop never runs, and
// the driver, the transfer and what the handle points into must still all be released.
TEST(MultiDriverTest, CancelledTransferIsReleasedWhenTheContextGoesFirst)
{
    // A peer that takes the connection and never answers keeps the transfer running.
    asio::io_context peer_context;
    asio::ip::tcp::acceptor silent_peer(peer_context, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string url = "http://127.0.0.1:" + std::to_string(silent_peer.local_endpoint().port()) + "/";

    std::weak_ptr<void> handle_owner;
    std::weak_ptr<MultiDriver> weak_driver;
    {
        std::optional<asio::io_context> context(std::in_place);
        auto driver = MultiDriver::create(context->get_executor());
        ASSERT_TRUE(driver);
        weak_driver = driver;

        CURL* easy = curl_easy_init();
        ASSERT_TRUE(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        std::shared_ptr<void> owner(easy, [](void* handle) { curl_easy_cleanup(static_cast<CURL*>(handle)); });
        handle_owner = owner;

        Exchange exchange = driver->start(easy, std::move(owner));
        context->poll();  // the transfer enters the multi handle and connects
        ASSERT_EQ(driver->running(), 1u);

        exchange.cancel();
        driver.reset();
        context.reset();  // the stop is still queued on the strand
    }
    EXPECT_TRUE(handle_owner.expired());
    EXPECT_TRUE(weak_driver.expired());
}

}  // namespace
}  // namespace kavra::http
