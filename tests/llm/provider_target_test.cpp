/*
 * Checks the path from a provider id to the address and headers of a model request. The plain
 * tests build a ProviderTarget by hand and pass it to endpoint_url, apply_auth_headers and
 * request_headers; the fixture tests get theirs from resolve_provider, fed with a session, a site
 * address and a provider store. Header maps are compared as one string from describe, so order,
 * spelling and the sensitive flag count. Resolution is a coroutine: run starts it on a runtime's
 * executor and blocks the test thread until the result is there.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "core/credentials.hpp"
#include "core/runtime.hpp"
#include "core/timing.hpp"
#include "llm/provider_http.hpp"
#include "llm/provider_target.hpp"
#include "llm/providers.hpp"
#include "site/api.hpp"
#include "site/service_target.hpp"
#include "site/session.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::llm {
namespace {

// Fatal assertions need a function that returns void, so a text that does not parse is recorded
// with EXPECT_TRUE and a fixed URL takes its place; the test goes on but is marked failed.
Url url(std::string_view text)
{
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : *Url::parse("http://invalid.test/");
}

// Runs a resolution to its end. The awaitable is made by the caller and awaited as a named
// object: g++ 12 mishandles class-type temporaries inside a co_await expression.
Result<ProviderTarget> run(asio::any_io_executor executor, asio::awaitable<Result<ProviderTarget>> resolution)
{
    // co_spawn needs a default-constructible result, which std::optional provides. The lambda
    // captures nothing and takes inner by value, so the coroutine frame does not depend on the
    // closure.
    auto boxed = [](asio::awaitable<Result<ProviderTarget>> inner)
        -> asio::awaitable<std::optional<Result<ProviderTarget>>> {
        auto result = co_await std::move(inner);
        co_return std::optional<Result<ProviderTarget>>(std::move(result));
    };
    auto task = boxed(std::move(resolution));
    // get blocks this thread and rethrows what the coroutine threw, so the executor must run on
    // another thread; called from a runtime's only worker, this would wait for itself.
    return std::move(*asio::co_spawn(executor, std::move(task), asio::use_future).get());
}

// Header name, value and whether it is sensitive, in order.
std::string describe(const http::HeaderMap& headers)
{
    std::string out;
    for (const auto& header : headers.entries())
        out += header.name + ": " + header.value.text + (header.value.sensitive ? " [s]" : "") + "\n";
    return out;
}

// For anthropic the suffix is /v1/messages, or just /messages when the path already ends in the
// segment /v1. That check is case-sensitive, so /V1 becomes /V1/v1/messages. For openai
// /chat/completions is added to the path as given, and a query stays behind the new path.
TEST(ProviderTargetTest, EndpointsFollowTheFormat)
{
    struct Row {
        ApiFormat format;
        const char* base;
        const char* endpoint;
    };
    const Row rows[] = {
        {ApiFormat::anthropic, "https://h.test", "https://h.test/v1/messages"},
        {ApiFormat::anthropic, "https://h.test/v1", "https://h.test/v1/messages"},
        {ApiFormat::anthropic, "https://h.test/v1/", "https://h.test/v1/messages"},
        {ApiFormat::anthropic, "https://h.test/V1", "https://h.test/V1/v1/messages"},
        {ApiFormat::anthropic, "https://h.test/api/v1", "https://h.test/api/v1/messages"},
        {ApiFormat::openai, "https://h.test/v1", "https://h.test/v1/chat/completions"},
        {ApiFormat::openai, "https://h.test/openai", "https://h.test/openai/chat/completions"},
        {ApiFormat::openai, "http://127.0.0.1:8080/v1?api-version=2",
         "http://127.0.0.1:8080/v1/chat/completions?api-version=2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.base);
        auto base = validate_api_url(row.format, row.base);
        ASSERT_TRUE(base.has_value());
        ProviderTarget target{.base_url = *base, .format = row.format};
        EXPECT_EQ(endpoint_url(target).href(), row.endpoint);
    }
    // The path builder keeps query and fragment and does not look at "/v1".
    EXPECT_EQ(join_url_path(url("https://h.test/a//?q=1#f"), "b/c").href(), "https://h.test/a/b/c?q=1#f");
    // With exact set the base address is the endpoint itself; without it this path would get
    // /v1/messages added.
    ProviderTarget exact{.base_url = url("https://site.test/api/app/messages"), .format = ApiFormat::anthropic,
                         .exact = true};
    EXPECT_EQ(endpoint_url(exact).href(), "https://site.test/api/app/messages");
}

// openai sends one bearer header, and none for a missing or blank key; the key is trimmed, so " k
// " is sent as k. anthropic sends its version header even without a key, and a key goes into
// x-api-key. Hosts other than api.anthropic.com also get it as a bearer header. The whole host
// name is compared, so a name that merely starts with api.anthropic.com counts as another host.
TEST(ProviderTargetTest, AuthHeadersDependOnFormatKeyAndHost)
{
    struct Row {
        const char* name;
        ApiFormat format;
        const char* base;
        std::optional<std::string> key;
        const char* headers;
    };
    const Row rows[] = {
        {"openai with key", ApiFormat::openai, "https://h.test/v1", " k ", "Authorization: Bearer k [s]\n"},
        {"openai blank key", ApiFormat::openai, "https://h.test/v1", "   ", ""},
        {"openai no key", ApiFormat::openai, "https://h.test/v1", std::nullopt, ""},
        {"anthropic own host", ApiFormat::anthropic, "https://api.anthropic.com", "k",
         "anthropic-version: 2023-06-01\nx-api-key: k [s]\n"},
        {"anthropic gateway", ApiFormat::anthropic, "https://gateway.test/anthropic", "k",
         "anthropic-version: 2023-06-01\nx-api-key: k [s]\nAuthorization: Bearer k [s]\n"},
        {"anthropic look-alike host", ApiFormat::anthropic, "https://api.anthropic.com.evil.test", "k",
         "anthropic-version: 2023-06-01\nx-api-key: k [s]\nAuthorization: Bearer k [s]\n"},
        {"anthropic local", ApiFormat::anthropic, "http://127.0.0.1:8080", "k",
         "anthropic-version: 2023-06-01\nx-api-key: k [s]\nAuthorization: Bearer k [s]\n"},
        {"anthropic no key", ApiFormat::anthropic, "https://api.anthropic.com", std::nullopt,
         "anthropic-version: 2023-06-01\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ProviderTarget target{.base_url = url(row.base), .format = row.format};
        auto headers = apply_auth_headers(target, row.key);
        ASSERT_TRUE(headers.has_value()) << headers.error().message;
        EXPECT_EQ(describe(*headers), row.headers);
    }

    // Blanks around a key are trimmed, but one inside it is an error. A CR LF let through would
    // end the header and start another one in the request.
    for (const char* bad : {"a b", "a\r\nb", "ключ"}) {
        SCOPED_TRACE(bad);
        ProviderTarget target{.base_url = url("https://h.test"), .format = ApiFormat::anthropic};
        auto headers = apply_auth_headers(target, std::string(bad));
        ASSERT_FALSE(headers.has_value());
        EXPECT_EQ(headers.error().message, "ключ API — латинские буквы, цифры и знаки, без пробелов и переводов строк");
    }
}

// Names match without regard to case. AUTHORIZATION takes over the entry made from the key:
// position and spelling stay, the value changes, and the [s] mark goes because the new value was
// not set as sensitive. Origin has no earlier entry and is appended.
TEST(ProviderTargetTest, ExtraHeadersReplaceAuthHeadersOfTheSameName)
{
    ProviderTarget target{.base_url = url("https://h.test"), .format = ApiFormat::anthropic, .api_key = "k"};
    target.extra_headers.set("AUTHORIZATION", "Basic x");
    target.extra_headers.set("Origin", "https://site.test");
    auto headers = request_headers(target);
    ASSERT_TRUE(headers.has_value());
    EXPECT_EQ(describe(*headers), "anthropic-version: 2023-06-01\nx-api-key: k [s]\nAuthorization: Basic x\n"
                                  "Origin: https://site.test\n");
}

// Loopback addresses and .local names take the client without a proxy. 10.example begins like a
// private IPv4 address but is a host name, so it takes the standard client.
TEST(ProviderTargetTest, LocalHostsUseTheDirectClient)
{
    auto http = ProviderHttp::create("Kavra-Desktop/1 (Linux)", Timing::defaults());
    ASSERT_TRUE(http.has_value());
    EXPECT_EQ(&(*http)->client_for(url("http://127.0.0.1:1234/v1")), &(*http)->direct());
    EXPECT_EQ(&(*http)->client_for(url("http://printer.local/")), &(*http)->direct());
    EXPECT_EQ(&(*http)->client_for(url("https://10.example/")), &(*http)->standard());
    EXPECT_EQ((*http)->direct().settings().proxy, http::ProxyMode::none);
    EXPECT_EQ((*http)->standard().settings().proxy, http::ProxyMode::environment);
}

// resolve_provider against a session, a site address and a provider store of the test's own.
class ResolveProviderTest : public testing::Test {
protected:
    Result<ProviderTarget> resolve(std::string id, std::optional<std::string> token,
                                   std::string site = "https://kavra.app/")
    {
        std::optional<KavraLogin> login;
        if (token)
            login = KavraLogin{.token = *token, .user = nullptr};
        site::Session session(credentials_, login);
        auto api = site::Api::create(site, "1.0.0", Timing::defaults());
        if (!api)
            return api.error();
        // The sources refer to session and api, which are locals of this call. That holds because
        // run returns only after the resolution has ended.
        ProviderSources sources{.runtime = runtime_,
                                .service_target = [&] { return site::service_target(session, **api); },
                                .providers = providers_};
        return run(runtime_.executor(), resolve_provider(sources, std::move(id)));
    }

    void store(std::vector<Provider> providers, std::map<std::string, std::string> keys = {})
    {
        ASSERT_TRUE(save_providers(providers_.path(), providers).has_value());
        // save takes the lock as an argument, so it is acquired first and held until store
        // returns.
        auto held = credentials_->lock();
        Secrets secrets;
        secrets.providers = std::move(keys);
        ASSERT_TRUE(credentials_->save(secrets, held).has_value());
    }

    // Members are built in this order and destroyed in reverse: the directory must exist before
    // the paths below are used and outlive the objects that use them, and credentials_ must be set
    // before providers_ receives it.
    test::TempDir home_;
    Runtime runtime_{Runtime::Threads{.workers = 2, .blocking = 2}};
    std::shared_ptr<Credentials> credentials_ = std::make_shared<Credentials>(home_ / ".credentials.json");
    Providers providers_{home_ / "providers.json", credentials_};
};

// The session cookie stands in for the key: api_key stays empty, so the request has neither
// x-api-key nor a bearer header. Origin is the site address without its path; it keeps port 8443
// here and has no port for the default site.
TEST_F(ResolveProviderTest, ServiceAccountGoesToTheSiteWithTheSessionCookie)
{
    const std::string token = "tok-0123456789abcdefghij";
    auto target = resolve("kavra", token, "http://127.0.0.1:8443/");
    ASSERT_TRUE(target.has_value()) << target.error().message;
    EXPECT_EQ(target->base_url.href(), "http://127.0.0.1:8443/api/app/messages");
    EXPECT_EQ(target->format, ApiFormat::anthropic);
    EXPECT_TRUE(target->exact);
    EXPECT_EQ(target->api_key, std::nullopt);
    EXPECT_EQ(describe(target->extra_headers),
              "Cookie: oxq_session=" + token + " [s]\nOrigin: http://127.0.0.1:8443\n");
    EXPECT_EQ(endpoint_url(*target), target->base_url);
    auto headers = request_headers(*target);
    ASSERT_TRUE(headers.has_value());
    EXPECT_EQ(describe(*headers), "anthropic-version: 2023-06-01\nCookie: oxq_session=" + token
                                      + " [s]\nOrigin: http://127.0.0.1:8443\n");

    auto default_site = resolve("kavra", token);
    ASSERT_TRUE(default_site.has_value());
    EXPECT_EQ(default_site->base_url.href(), "https://kavra.app/api/app/messages");
    EXPECT_EQ(default_site->extra_headers.find("origin")->text, "https://kavra.app");
}

// The order shows in the provider "off", which is disabled and also has an unusable address: the
// disabled state is reported. The rows for stored providers carry no token, so their errors do not
// depend on a login.
TEST_F(ResolveProviderTest, FailuresComeInTheirOrder)
{
    store({Provider{.id = "off", .name = "Выключенный", .format = "openai", .base_url = "bad", .enabled = false},
           Provider{.id = "gem", .name = "G", .format = "gemini", .base_url = "https://h.test"},
           Provider{.id = "ftp", .name = "F", .format = "openai", .base_url = "ftp://h.test"}});
    struct Row {
        const char* name;
        const char* id;
        std::optional<std::string> token;
        const char* site;
        const char* error;
    };
    const Row rows[] = {
        {"signed out", "kavra", std::nullopt, "https://kavra.app/", "Войдите в аккаунт Кавра — «Войти» внизу слева"},
        // The site client itself refuses an address it cannot parse, before any resolution.
        {"site without a host for the api", "kavra", "t", "not a url", "адрес сайта"},
        {"token with CR LF", "kavra", "tok\r\nSet-Cookie: x", "https://kavra.app/",
         "повреждена сессия входа — войдите снова"},
        {"capital K is a store id", "Kavra", "t", "https://kavra.app/", "провайдер не найден — возможно, его удалили"},
        {"disabled before its address", "off", std::nullopt, "https://kavra.app/",
         "провайдер «Выключенный» выключен — включите его в настройках"},
        {"unknown format", "gem", std::nullopt, "https://kavra.app/", "формат API — openai или anthropic"},
        {"bad stored address", "ftp", std::nullopt, "https://kavra.app/",
         "адрес API должен начинаться с https:// или http://"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto target = resolve(row.id, row.token, row.site);
        ASSERT_FALSE(target.has_value());
        EXPECT_EQ(target.error().message, row.error);
    }
}

// The stored format is read despite its leading blank and capital letter. The address loses its
// fragment and trailing slash, so /v1/#x becomes /v1 and the endpoint /v1/messages.
TEST_F(ResolveProviderTest, ConfiguredProviderCarriesItsCheckedAddressAndKey)
{
    store({Provider{.id = "p", .name = "P", .format = " Anthropic", .base_url = "https://h.test/v1/#x"},
           Provider{.id = "q", .name = "Q", .format = "openai", .base_url = "https://q.test"}},
          {{"p", "sk-p"}, {"q", ""}});
    auto target = resolve("p", std::nullopt);
    ASSERT_TRUE(target.has_value()) << target.error().message;
    EXPECT_EQ(target->base_url.href(), "https://h.test/v1");
    EXPECT_EQ(target->format, ApiFormat::anthropic);
    EXPECT_FALSE(target->exact);
    EXPECT_EQ(target->api_key, "sk-p");
    EXPECT_TRUE(target->extra_headers.empty());
    EXPECT_EQ(endpoint_url(*target).href(), "https://h.test/v1/messages");

    // An empty stored key comes out as no key at all, not as an empty string.
    auto without_key = resolve("q", std::nullopt);
    ASSERT_TRUE(without_key.has_value());
    EXPECT_EQ(without_key->api_key, std::nullopt);
}

TEST(ResolveProviderAppTest, TheRegisteredStatesServeTheServiceAccount)
{
    // Parentheses matter: braces would make a string of two characters, the one with code 20 and a
    // t.
    const std::string token(20, 't');
    test::AppHarness harness(test::AppHarness::Options{
        .before_start =
            [&](const std::filesystem::path& home) {
                // The login has to be on disk before the application starts, so it is written
                // through a Credentials object of the callback's own, in the home directory that
                // the harness passes in.
                Credentials credentials(home / ".credentials.json");
                ASSERT_TRUE(credentials.set_login(KavraLogin{.token = token, .user = nullptr}).has_value());
            },
    });
    host::App& app = harness.app();
    auto target = run(app.runtime().executor(), resolve_provider(app, "kavra"));
    ASSERT_TRUE(target.has_value()) << target.error().message;
    EXPECT_EQ(target->extra_headers.find("Cookie")->text, "oxq_session=" + token);
}

}  // namespace
}  // namespace kavra::llm
