#include <gtest/gtest.h>

#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/multi_driver.hpp"
#include "core/runtime.hpp"
#include "core/within_limit.hpp"
#include "support/scripted_http_server.hpp"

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

// A GET of `url` on `driver`, its handle released with the transfer.
Exchange start_get(MultiDriver& driver, const std::string& url,
                   std::size_t queued_bytes = MultiDriver::default_queued_bytes, long read_bytes = 0)
{
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (read_bytes > 0)
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, read_bytes);
    std::shared_ptr<void> owner(easy, [](void* handle) { curl_easy_cleanup(static_cast<CURL*>(handle)); });
    return driver.start(easy, std::move(owner), queued_bytes);
}

// Runs `context` until `driver` has no transfer left, so everything it read waits for its reader.
void run_until_done(asio::io_context& context, const MultiDriver& driver)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    context.poll();
    while (driver.running() > 0 && std::chrono::steady_clock::now() < limit)
        context.run_one_for(std::chrono::milliseconds(10));
    context.poll();
    context.restart();  // a context that ran out of work stops until restarted
}

std::string body_of(const std::vector<BodyEvent>& events)
{
    std::string body;
    for (const auto& event : events) {
        if (auto* chunk = std::get_if<std::string>(&event))
            body += *chunk;
    }
    return body;
}

test::ScriptedReply chunked_text(std::vector<std::string> pieces)
{
    test::ScriptedReply reply{.headers = {{"Content-Type", "text/plain"}}, .framing = test::ScriptedReply::Framing::chunked};
    for (auto& piece : pieces)
        reply.chunks.push_back({.bytes = std::move(piece), .delay = std::chrono::milliseconds(20)});
    return reply;
}

// Events that already wait are handed over without the reader giving up its thread: reading
// a finished answer event by event lets no other work of the context run in between.
TEST(MultiDriverTest, QueuedEventsAreReadWithoutYielding)
{
    test::ScriptedHttpServer server;
    server.push(chunked_text({"one ", "two ", "three"}));
    asio::io_context context;
    auto driver = MultiDriver::create(context.get_executor());
    ASSERT_TRUE(driver);
    Exchange exchange = start_get(*driver, server.base() + "/");
    run_until_done(context, *driver);

    bool other_work_ran = false;
    std::vector<BodyEvent> events;
    auto reader = [&]() -> asio::awaitable<void> {
        asio::post(context, [&] { other_work_ran = true; });
        for (;;) {
            events.push_back(co_await exchange.next());
            if (!std::holds_alternative<std::string>(events.back()) && !std::holds_alternative<ResponseHead>(events.back()))
                break;
        }
        EXPECT_FALSE(other_work_ran) << "a read of a waiting event suspended the reader";
    };
    asio::co_spawn(context, reader(), asio::detached);
    context.run();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::get<ResponseHead>(events.front()).status, 200);
    EXPECT_EQ(body_of(events), "one two three");
    EXPECT_TRUE(std::holds_alternative<BodyEnd>(events.back()));
}

// A batch is everything that waits, in order: the head, the chunks and the end of a finished
// answer come in one batch, and a cap that a chunk passes ends the batch with the over-cap
// failure instead of that chunk.
TEST(MultiDriverTest, BatchHoldsEverythingThatWaits)
{
    struct Case {
        const char* name;
        std::size_t cap;
        bool over_cap;
    };
    for (const Case& c : {Case{"uncapped", static_cast<std::size_t>(-1), false}, Case{"within cap", 13, false},
                          Case{"over cap", 6, true}}) {
        SCOPED_TRACE(c.name);
        test::ScriptedHttpServer server;
        server.push(chunked_text({"one ", "two ", "three"}));
        asio::io_context context;
        auto driver = MultiDriver::create(context.get_executor());
        ASSERT_TRUE(driver);
        Exchange exchange = start_get(*driver, server.base() + "/");
        exchange.cap_body(c.cap);
        run_until_done(context, *driver);

        std::vector<BodyEvent> batch;
        asio::co_spawn(context, [&]() -> asio::awaitable<void> { batch = co_await exchange.next_batch(); },
                       asio::detached);
        context.run();
        ASSERT_GE(batch.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<ResponseHead>(batch.front()));
        if (c.over_cap) {
            auto* failure = std::get_if<Failure>(&batch.back());
            ASSERT_TRUE(failure);
            EXPECT_TRUE(failure->over_cap);
            EXPECT_EQ(body_of(batch), "one ");
        } else {
            EXPECT_TRUE(std::holds_alternative<BodyEnd>(batch.back()));
            EXPECT_EQ(body_of(batch), "one two three");
        }
    }
}

// A large answer through a short queue on a pool of several threads: the transfer pauses when
// the queue is full and resumes as batches are taken, and every byte arrives once, in order.
// A batch wait cancelled by a timer leaves the transfer readable.
TEST(MultiDriverTest, BatchesCarryALargeAnswerThroughAShortQueue)
{
    std::string body;
    for (int i = 0; body.size() < 3u * 1024 * 1024; ++i)
        body += "line " + std::to_string(i) + "\n";
    test::ScriptedHttpServer server;
    test::HeldBody held;
    auto reply = test::ScriptedReply::text(200, "");
    reply.framing = test::ScriptedReply::Framing::chunked;
    reply.held = held;
    server.push(reply);

    Runtime runtime(Runtime::Threads{.workers = 4, .blocking = 1});
    auto driver = MultiDriver::create(runtime.executor());
    ASSERT_TRUE(driver);
    auto reader = [&]() -> asio::awaitable<std::string> {
        Exchange exchange = start_get(*driver, server.base() + "/", 2);
        std::string got;
        bool cancelled_once = false;
        for (;;) {
            std::vector<BodyEvent> batch;
            if (!cancelled_once) {
                // The body is held until a wait gave up, so nothing is in flight during the race.
                auto raced = co_await within_limit(exchange.next_batch(), std::chrono::milliseconds(50));
                if (!raced) {
                    cancelled_once = true;
                    held.write(body.substr(0, body.size() / 2));
                    held.write(body.substr(body.size() / 2));
                    held.release();
                    continue;
                }
                batch = std::move(*raced);
            } else {
                batch = co_await exchange.next_batch();
            }
            for (auto& event : batch) {
                if (auto* chunk = std::get_if<std::string>(&event))
                    got += *chunk;
                else if (std::holds_alternative<BodyEnd>(event))
                    co_return got;
                else if (auto* failure = std::get_if<Failure>(&event))
                    co_return "failure: " + failure->cause;
            }
        }
    };
    auto got = asio::co_spawn(runtime.executor(), reader(), asio::use_future);
    ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::string text = got.get();
    EXPECT_EQ(text.size(), body.size());
    EXPECT_TRUE(text == body);
}

// Every batch wait raced against a limit shorter than the gaps between the pieces, on a pool
// of several threads, many times over: a batch taken just as the limit passed must still reach
// the reader, so the pieces arrive whole and in order.
TEST(MultiDriverTest, BatchWaitsRacedAgainstAShortLimitLoseNoByte)
{
    constexpr int pieces = 300;
    constexpr int rounds = 4;
    std::string body;
    auto reply = test::ScriptedReply::text(200, "");
    reply.framing = test::ScriptedReply::Framing::chunked;
    for (int i = 0; i < pieces; ++i) {
        std::string piece = "<" + std::to_string(i) + ">";
        body += piece;
        reply.chunks.push_back({.bytes = std::move(piece), .delay = std::chrono::milliseconds(1)});
    }
    test::ScriptedHttpServer server;
    server.push(reply);

    Runtime runtime(Runtime::Threads{.workers = 4, .blocking = 1});
    auto driver = MultiDriver::create(runtime.executor());
    ASSERT_TRUE(driver);
    auto reader = [&]() -> asio::awaitable<std::string> {
        Exchange exchange = start_get(*driver, server.base() + "/");
        std::string got;
        for (;;) {
            auto limited = within_limit(exchange.next_batch(), std::chrono::microseconds(300));
            auto batch = co_await std::move(limited);
            if (!batch)
                continue;
            for (auto& event : *batch) {
                if (auto* chunk = std::get_if<std::string>(&event))
                    got += *chunk;
                else if (std::holds_alternative<BodyEnd>(event))
                    co_return got;
                else if (auto* failure = std::get_if<Failure>(&event))
                    co_return got + " failure: " + failure->cause;
            }
        }
    };
    for (int round = 0; round < rounds; ++round) {
        auto got = asio::co_spawn(runtime.executor(), reader(), asio::use_future);
        ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_EQ(got.get(), body) << "round " << round;
    }
}

// A peer that sends a few very large chunks to a slow reader: the transfer is paused by the
// bytes waiting, not by the number of chunks, so what waits stays within the bound and one of
// libcurl's reads, and every byte still arrives.
TEST(MultiDriverTest, QueueBoundCountsBytesNotChunks)
{
    constexpr std::size_t bound = 64 * 1024;
    constexpr long read_bytes = 256 * 1024;  // libcurl's largest write for this transfer
    std::string body;
    auto reply = test::ScriptedReply::text(200, "");
    reply.framing = test::ScriptedReply::Framing::chunked;
    for (char mark : {'a', 'b', 'c', 'd'}) {
        std::string piece(2 * 1024 * 1024, mark);
        body += piece;
        reply.chunks.push_back({.bytes = std::move(piece)});
    }
    test::ScriptedHttpServer server;
    server.push(reply);

    asio::io_context context;
    auto driver = MultiDriver::create(context.get_executor());
    ASSERT_TRUE(driver);
    Exchange exchange = start_get(*driver, server.base() + "/", bound, read_bytes);
    std::string got;
    std::optional<Failure> failed;
    bool ended = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            while (!ended && !failed) {
                for (auto& event : co_await exchange.next_batch()) {
                    if (auto* chunk = std::get_if<std::string>(&event))
                        got += *chunk;
                    else if (std::holds_alternative<BodyEnd>(event))
                        ended = true;
                    else if (auto* failure = std::get_if<Failure>(&event))
                        failed = *failure;
                }
                // A slow reader: the driver gets many passes before the next batch is taken.
                for (int i = 0; i < 64; ++i)
                    co_await asio::post(context, asio::use_awaitable);
            }
        },
        asio::detached);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && !failed && std::chrono::steady_clock::now() < limit)
        context.run_one_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(failed) << failed->cause;
    ASSERT_TRUE(ended);
    EXPECT_TRUE(got == body);
    EXPECT_LE(exchange.peak_queued_bytes(), bound + static_cast<std::size_t>(read_bytes));
}

}  // namespace
}  // namespace kavra::http
