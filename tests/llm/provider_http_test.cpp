#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "core/timing.hpp"
#include "llm/provider_http.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::llm {
namespace {

// The scripted server answers every request with 200 "ok" and keeps the connection open; it
// records the request target as sent, so it also serves as a forward proxy.
using test::ScriptedHttpServer;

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
    ScriptedHttpServer provider;
    ScriptedHttpServer proxy;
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
    ScriptedHttpServer provider;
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
    const std::uint16_t port = test::closed_port();
    auto refused = http->direct().perform(HttpRequest{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "не удалось выполнить HTTP-запрос");
    auto other_scheme = http->direct().perform(HttpRequest{.url = "file:///etc/hostname"});
    EXPECT_FALSE(other_scheme.has_value());
}

}  // namespace
}  // namespace kavra::llm
