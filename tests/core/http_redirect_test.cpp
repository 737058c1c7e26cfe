/*
 * Gives follow_redirect a request, a status, a Location text and the number of redirects already
 * followed, then compares the request or error that comes back. No server is set up, so a row
 * needs only those values. Most cases start from one POST that carries both marked credentials and
 * ordinary headers, and the surviving header names are flattened into one string so that a single
 * comparison covers presence, spelling and order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/http/redirect.hpp"

namespace kavra::http {
namespace {

// The address must parse, because the result is dereferenced unchecked. The order of the set calls
// matters: the expected header lists below repeat it.
RedirectRequest post_to(std::string_view url)
{
    RedirectRequest request{.method = "POST", .url = *Url::parse(url), .body = std::string("{}")};
    request.headers.set("Authorization", HeaderValue{"Bearer k", true});
    request.headers.set("X-Api-Key", HeaderValue{"k", true});
    request.headers.set("cookie", HeaderValue{"oxq_session=t", true});
    // A credential under a name of its own: only its mark says what it is.
    request.headers.set("X-Session", HeaderValue{"s", true});
    request.headers.set("anthropic-version", "2023-06-01");
    request.headers.set("Content-Type", "application/json");
    return request;
}

// Puts a semicolon after each name, the last included, so a map without headers gives an empty
// string.
std::string names(const HeaderMap& headers)
{
    std::string out;
    for (const auto& header : headers.entries())
        out += header.name + ";";
    return out;
}

TEST(HttpRedirectTest, MethodBodyAndCredentialsFollowTheRules)
{
    // Same names, case and order as post_to sets them; a header added there has to be added here
    // too.
    const std::string all = "Authorization;X-Api-Key;cookie;X-Session;anthropic-version;Content-Type;";
    struct Row {
        const char* name;
        const char* from;
        long status;
        const char* location;
        const char* url;
        const char* method;
        bool body;
        std::string headers;
    };
    // An origin is scheme, host and port together. H.TEST:443 over https is still h.test, as case
    // and the default port do not count, but 8080 to 8081 is a change. Content-Type goes whenever
    // the body does, so the http to https row loses the credentials for the new origin and
    // Content-Type for the GET, leaving only anthropic-version.
    const Row rows[] = {
        {"307 same origin keeps everything", "https://h.test/v1/messages", 307, "/v2/messages",
         "https://h.test/v2/messages", "POST", true, all},
        {"308 same origin keeps everything", "https://h.test/a", 308, "https://H.TEST:443/b", "https://h.test/b",
         "POST", true, all},
        {"307 to another port drops credentials", "http://127.0.0.1:8080/v1", 307, "http://127.0.0.1:8081/v1",
         "http://127.0.0.1:8081/v1", "POST", true, "anthropic-version;Content-Type;"},
        {"308 to another host drops credentials", "https://h.test/a", 308, "https://other.test/a",
         "https://other.test/a", "POST", true, "anthropic-version;Content-Type;"},
        {"http to https is another origin", "http://h.test/a", 301, "https://h.test/a", "https://h.test/a", "GET",
         false, "anthropic-version;"},
        {"303 after POST is a GET without body", "https://h.test/a", 303, "b", "https://h.test/b", "GET", false,
         "Authorization;X-Api-Key;cookie;X-Session;anthropic-version;"},
        {"302 after POST is a GET", "https://h.test/a", 302, "/b", "https://h.test/b", "GET", false,
         "Authorization;X-Api-Key;cookie;X-Session;anthropic-version;"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto next = follow_redirect(post_to(row.from), row.status, row.location, 0);
        ASSERT_TRUE(next.has_value()) << next.error().message;
        EXPECT_EQ(next->url.href(), row.url);
        EXPECT_EQ(next->method, row.method);
        EXPECT_EQ(next->body.has_value(), row.body);
        EXPECT_EQ(names(next->headers), row.headers);
    }
}

TEST(HttpRedirectTest, UnmarkedCredentialNamesGoToo)
{
    // None of these values is marked, so they can only be recognised by name, whatever its case.
    // The 307 keeps the method, which leaves the change of host as the reason they go.
    RedirectRequest get{.method = "GET", .url = *Url::parse("https://h.test/a")};
    get.headers.set("authorization", "Bearer k");
    get.headers.set("X-API-KEY", "k");
    get.headers.set("Cookie", "c=1");
    get.headers.set("X-Trace", "t");
    auto next = follow_redirect(get, 307, "https://other.test/a", 0);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(names(next->headers), "X-Trace;");
}

TEST(HttpRedirectTest, GetAndPutKeepTheirMethodWhereTheyShould)
{
    RedirectRequest get{.method = "GET", .url = *Url::parse("https://h.test/a")};
    auto after_303 = follow_redirect(get, 303, "/b", 0);
    ASSERT_TRUE(after_303.has_value());
    EXPECT_EQ(after_303->method, "GET");

    // A 301 turns POST into GET but leaves PUT and its body alone; a 303 turns PUT into a GET
    // without a body.
    RedirectRequest put{.method = "PUT", .url = *Url::parse("https://h.test/a"), .body = std::string("x")};
    auto after_301 = follow_redirect(put, 301, "/b", 0);
    ASSERT_TRUE(after_301.has_value());
    EXPECT_EQ(after_301->method, "PUT");
    EXPECT_EQ(after_301->body, "x");
    auto put_303 = follow_redirect(put, 303, "/b", 0);
    ASSERT_TRUE(put_303.has_value());
    EXPECT_EQ(put_303->method, "GET");
    EXPECT_FALSE(put_303->body.has_value());
}

TEST(HttpRedirectTest, RefusedRedirects)
{
    struct Row {
        const char* name;
        const char* from;
        const char* location;
        // Redirects already taken before this one: 10 makes this the eleventh.
        int followed;
        const char* error;
    };
    // The file address is refused for its scheme and the unclosed bracket because it does not
    // parse, yet both give the same text. Messages are compared whole, so rewording one breaks its
    // row.
    const Row rows[] = {
        {"https to http", "https://h.test/a", "http://h.test/a", 0, "перенаправление с https на http запрещено"},
        {"eleventh redirect", "https://h.test/a", "/b", 10, "слишком много перенаправлений"},
        {"not http", "https://h.test/a", "file:///etc/passwd", 0, "перенаправление на неверный адрес"},
        {"not a url", "https://h.test/a", "https://[x", 0, "перенаправление на неверный адрес"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto next = follow_redirect(post_to(row.from), 308, row.location, row.followed);
        ASSERT_FALSE(next.has_value());
        EXPECT_EQ(next.error().message, row.error);
    }
    // The other side of the limit: with 9 behind it this is the tenth redirect, which is still
    // followed.
    EXPECT_TRUE(follow_redirect(post_to("https://h.test/a"), 308, "/b", 9).has_value());
}

TEST(HttpRedirectTest, RedirectStatuses)
{
    for (long status : {301L, 302L, 303L, 307L, 308L})
        EXPECT_TRUE(is_redirect_status(status)) << status;
    // Several of these are 3xx codes as well, so testing for the range 300 to 399 would not be
    // enough.
    for (long status : {200L, 300L, 304L, 305L, 306L, 400L})
        EXPECT_FALSE(is_redirect_status(status)) << status;
}

}  // namespace
}  // namespace kavra::http
