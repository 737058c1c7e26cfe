#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/timing.hpp"
#include "llm/provider_http.hpp"

namespace kavra::llm {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A plain HTTP/1.1 server on 127.0.0.1 that records every request (with the number of the
// connection it came on) and answers each with 200 "ok", keeping the connection open. Used as
// a provider and, since it records the request target as sent, as a forward proxy.
class RecordingServer {
public:
    struct Request {
        int connection = 0;
        std::string target;
        std::map<std::string, std::string> headers;  // names in lower case
    };

    RecordingServer()
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RecordingServer()
    {
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::vector<Request> requests()
    {
        std::lock_guard held(mutex_);
        return requests_;
    }

private:
    asio::awaitable<void> accept_loop()
    {
        for (int number = 1;; ++number) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve(std::move(socket), number), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket, int connection)
    {
        std::string buffer;
        try {
            for (;;) {
                std::size_t head_end = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                                       "\r\n\r\n", asio::use_awaitable);
                Request request = parse_head(std::string_view(buffer).substr(0, head_end), connection);
                buffer.erase(0, head_end);
                std::size_t body = 0;
                if (auto it = request.headers.find("content-length"); it != request.headers.end())
                    body = std::stoul(it->second);
                if (buffer.size() < body)
                    co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                              asio::transfer_exactly(body - buffer.size()), asio::use_awaitable);
                buffer.erase(0, body);
                {
                    std::lock_guard held(mutex_);
                    requests_.push_back(std::move(request));
                }
                static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
            }
        } catch (const std::exception&) {
            // The client closed the connection.
        }
    }

    static Request parse_head(std::string_view head, int connection)
    {
        Request request{.connection = connection};
        auto line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        auto first = line.find(' ');
        auto last = line.rfind(' ');
        request.target = std::string(line.substr(first + 1, last - first - 1));
        head.remove_prefix(line_end + 2);
        while (!head.empty()) {
            auto end = head.find("\r\n");
            std::string_view header = head.substr(0, end);
            head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
            auto colon = header.find(':');
            if (colon == std::string_view::npos)
                continue;
            std::string name(header.substr(0, colon));
            for (auto& c : name)
                c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            std::string_view value = header.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            request.headers[name] = std::string(value);
        }
        return request;
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Request> requests_;
};

// Sets the proxy variables for one test and puts the old values back afterwards.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(std::optional<std::string> http_proxy)
    {
        for (const char* name : names) {
            if (const char* value = std::getenv(name))
                saved_[name] = value;
            ::unsetenv(name);
        }
        if (http_proxy)
            ::setenv("http_proxy", http_proxy->c_str(), 1);
    }
    ~ProxyEnvironment()
    {
        for (const char* name : names) {
            ::unsetenv(name);
            if (auto it = saved_.find(name); it != saved_.end())
                ::setenv(name, it->second.c_str(), 1);
        }
    }

private:
    static constexpr const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                            "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::map<std::string, std::string> saved_;
};

std::shared_ptr<ProviderHttp> make_http()
{
    auto http = ProviderHttp::create("Kavra-Desktop/" KAVRA_VERSION " (Linux)", Timing::defaults());
    EXPECT_TRUE(http.has_value());
    return http ? *http : nullptr;
}

TEST(ProviderHttpTest, StandardClientUsesTheEnvironmentProxyAndDirectClientNever)
{
    RecordingServer provider;
    RecordingServer proxy;
    ProxyEnvironment environment("http://127.0.0.1:" + std::to_string(proxy.port()));
    auto http = make_http();
    ASSERT_TRUE(http);

    const std::string through_proxy = "http://provider.test:" + std::to_string(provider.port()) + "/v1/models";
    auto proxied = http->standard().perform(HttpRequest{.url = through_proxy});
    ASSERT_TRUE(proxied.has_value()) << proxied.error().detail;
    EXPECT_EQ(proxied->status, 200);
    EXPECT_EQ(proxied->body, "ok");

    auto direct = http->direct().perform(HttpRequest{.url = "http://127.0.0.1:" + std::to_string(provider.port()) + "/"});
    ASSERT_TRUE(direct.has_value()) << direct.error().detail;
    EXPECT_EQ(direct->status, 200);

    auto at_proxy = proxy.requests();
    ASSERT_EQ(at_proxy.size(), 1u);
    EXPECT_EQ(at_proxy[0].target, through_proxy);
    auto at_provider = provider.requests();
    ASSERT_EQ(at_provider.size(), 1u);
    EXPECT_EQ(at_provider[0].target, "/");
    for (const auto& request : {at_proxy[0], at_provider[0]})
        EXPECT_EQ(request.headers.at("user-agent"), "Kavra-Desktop/" KAVRA_VERSION " (Linux)");
}

TEST(ProviderHttpTest, RequestsInARowShareOneConnection)
{
    RecordingServer provider;
    ProxyEnvironment environment(std::nullopt);
    auto http = make_http();
    ASSERT_TRUE(http);
    const std::string base = "http://127.0.0.1:" + std::to_string(provider.port());

    HttpRequest post{.method = "POST", .url = base + "/v1/chat/completions", .body = R"({"a":1})"};
    post.headers.set("Authorization", HeaderValue{"Bearer k", true});
    post.headers.set("Content-Type", "application/json");
    ASSERT_TRUE(http->standard().perform(post).has_value());
    ASSERT_TRUE(http->standard().perform(HttpRequest{.url = base + "/second"}).has_value());

    auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer k");
    EXPECT_EQ(requests[0].headers.at("content-length"), "7");
    EXPECT_EQ(requests[1].target, "/second");
}

TEST(ProviderHttpTest, TransportFailuresAreErrors)
{
    ProxyEnvironment environment(std::nullopt);
    auto http = make_http();
    ASSERT_TRUE(http);
    // A port that was just free: nothing listens there.
    std::uint16_t port = 0;
    {
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    auto refused = http->direct().perform(HttpRequest{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "не удалось выполнить HTTP-запрос");
    auto other_scheme = http->direct().perform(HttpRequest{.url = "file:///etc/hostname"});
    EXPECT_FALSE(other_scheme.has_value());
}

}  // namespace
}  // namespace kavra::llm
