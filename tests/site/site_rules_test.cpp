/*
 * Checks the site rules that need neither a running program nor a server: origins, API addresses
 * and headers, error texts, random tokens, device names and the browser's sign-in callback. Most
 * tests walk a table of inputs and expected results, with `SCOPED_TRACE` naming the row that
 * failed. The callback test feeds raw request text and an expected state to the judge, then checks
 * both things it returns: the decision for the sign-in and the HTTP answer for the browser.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <optional>
#include <string>

#include "core/http/response.hpp"
#include "core/store.hpp"
#include "site/api.hpp"
#include "site/callback_listener.hpp"
#include "site/sign_in.hpp"
#include "site/site_url.hpp"

namespace kavra::site {
namespace {

// Dereferences the parse result unchecked, so it may only be given valid addresses.
Url url_of(std::string_view text)
{
    return *Url::parse(text);
}

TEST(SiteRulesTest, SameOriginTakesWwwOneWayOnly)
{
    struct Row {
        const char* site;
        const char* other;
        bool same;
    } rows[] = {
        {"https://kavra.app/", "https://kavra.app/x", true},
        {"https://kavra.app/", "https://www.kavra.app:8443/", true},
        {"https://kavra.app/", "https://sub.kavra.app/", false},
        {"https://kavra.app/", "http://kavra.app/", false},
        {"https://kavra.app/", "http://www.kavra.app/", false},
        {"https://www.kavra.app/", "https://kavra.app/", false},
        {"https://kavra.app/", "https://kavra.app:8443/", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.site) + " " + row.other);
        EXPECT_EQ(site::same_origin(url_of(row.site), url_of(row.other)), row.same);
    }
}

TEST(SiteRulesTest, ApiUrlNeedsTheSlashAfterApi)
{
    const Url site = url_of("https://kavra.app/");
    // Without the closing slash there is no path below the API, so the address is refused; "/api/"
    // is the shortest one accepted.
    EXPECT_FALSE(api_url(site, "/api").has_value());
    ASSERT_TRUE(api_url(site, "/api/").has_value());
    EXPECT_EQ(api_url(site, "/api/")->href(), "https://kavra.app/api/");
    // The query and the fragment both stay in the built address.
    EXPECT_EQ(api_url(site, "/api/x?y=1#z")->href(), "https://kavra.app/api/x?y=1#z");
}

// GET and HEAD go without an Origin header. The method is compared by case, so "get" counts as
// some other method and gets one. A token with a control character costs only the Cookie header;
// the other headers remain.
TEST(SiteRulesTest, ApiHeadersKeepTheirOrderAndDropABadCookie)
{
    const Url site = url_of("https://kavra.app/");
    struct Row {
        const char* method;
        std::optional<std::string> token;
        std::vector<std::string> names;
    } rows[] = {
        {"get", "t", {"Accept", "Origin", "Cookie"}},
        {"GET", "t", {"Accept", "Cookie"}},
        {"HEAD", std::nullopt, {"Accept"}},
        {"POST", std::string("bad\x01token"), {"Accept", "Origin"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method);
        auto headers = api_headers(site, row.method, row.token);
        std::vector<std::string> names;
        for (const auto& header : headers.entries())
            names.push_back(header.name);
        EXPECT_EQ(names, row.names);
    }
    auto headers = api_headers(site, "POST", std::string("tok"));
    EXPECT_EQ(headers.find("Accept")->text, "application/json");
    // The origin has no trailing slash, unlike the site address it is made from.
    EXPECT_EQ(headers.find("Origin")->text, "https://kavra.app");
    EXPECT_EQ(headers.find("Cookie")->text, "oxq_session=tok");
    // The cookie carries the session token, so its header has to be marked as sensitive.
    EXPECT_TRUE(headers.find("Cookie")->sensitive);
}

TEST(SiteRulesTest, SiteErrorTakesOnlyATextError)
{
    EXPECT_EQ(site_error(OrderedJson{{"error", "X"}}, 403), "X");
    // An empty text still counts as the site's own error. Only a value that is not text, or a body
    // that is not an object, leads to the general message with the status.
    EXPECT_EQ(site_error(OrderedJson{{"error", ""}}, 403), "");
    EXPECT_EQ(site_error(OrderedJson{{"error", 5}}, 403), "сайт ответил ошибкой 403");
    EXPECT_EQ(site_error(OrderedJson("forbidden"), 403), "сайт ответил ошибкой 403");
}

TEST(SiteRulesTest, NetworkErrorsAreJudgedTimeoutFirst)
{
    // Both flags are set here, and the timeout text wins. The cause is shown only when neither
    // flag is set, as in the last check.
    EXPECT_EQ(site_network_error(http::Failure{.connect = true, .timeout = true}), "сайт не ответил вовремя");
    EXPECT_EQ(site_network_error(http::Failure{.connect = true, .cause = "Connection refused"}), "нет связи с сайтом");
    EXPECT_EQ(site_network_error(http::Failure{.cause = "Recv failure"}), "ошибка связи: Recv failure");
}

TEST(SiteRulesTest, SiteAddressIsARootWithoutQueryOrFragment)
{
    struct Row {
        const char* text;
        bool ok;
    } rows[] = {
        {"https://kavra.app/?x=1", false}, {"https://kavra.app/#/", false}, {"http://[::1]:8080/", true},
        {"http://localhost:1/", true},     {"http://127.1.2.3:9/", true},   {"http://10.0.0.1/", false},
        {"https://user@kavra.app/", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto checked = parse_site_address(row.text);
        EXPECT_EQ(checked.has_value(), row.ok);
        if (!checked) {
            EXPECT_EQ(checked.error().message, "адрес сайта");
        }
    }
}

TEST(SiteRulesTest, RandomTokensAndTheChallengeAreUrlSafe)
{
    const std::string verifier = random_token(32);
    // The argument counts random bytes and the result is unpadded base64url with 6 bits a
    // character: 32 bytes are 256 bits, which take 43 characters, and 16 bytes take 22.
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(random_token(16).size(), 22u);
    EXPECT_EQ(random_id().size(), 16u);
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The limit of 80 counts characters and not bytes, so a cut never splits a Cyrillic letter.
TEST(SiteRulesTest, DeviceNameIsTrimmedAndCut)
{
    EXPECT_EQ(device_name(std::string(100, 'h')), std::string(80, 'h'));
    // A name that is only blanks has a different fallback from a missing one or one that is not
    // valid UTF-8.
    EXPECT_EQ(device_name(std::string("   \t ")), "Компьютер с Linux");
    EXPECT_EQ(device_name(std::nullopt), "LocalHost");
    EXPECT_EQ(device_name(std::string("\xff\xfe")), "LocalHost");
    EXPECT_EQ(device_name(std::string(" ноутбук ")), "ноутбук");
    std::string cyrillic;
    for (int i = 0; i < 90; ++i)
        cyrillic += "ж";
    EXPECT_EQ(device_name(cyrillic).size(), 160u);  // 80 characters of two bytes
}

// Builds a complete minimal request; the empty line at the end closes the headers.
std::string request_for(std::string_view target, std::string_view method = "GET")
{
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The state is judged first, so a foreign link cannot end the wait, whatever else it carries. Then
// an `error` parameter, even an empty one, means refusal and outranks a code. An empty code keeps
// waiting. Of repeated parameters the last one counts: state=S&state=T is judged as T. In values
// "+" becomes a space, while "%2B" becomes a plus.
TEST(CallbackListenerTest, JudgesTheCallback)
{
    using Kind = CallbackDecision::Kind;
    // The complete answer for another path, another method or text that is no request at all. It
    // has no body and says nothing about the sign-in.
    const std::string not_found =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
        "Connection: close\r\nContent-Length: 0\r\n\r\n";
    struct Row {
        const char* name;
        std::string request;
        const char* status;  // null: the exact not-found answer
        const char* title;
        Kind kind;
        const char* code;
    } rows[] = {
        {"right", request_for("/callback?state=S&code=C"), "200 OK", "Готово", Kind::code, "C"},
        {"no state", request_for("/callback?code=C"), "400 Bad Request", "Эта ссылка от другой попытки входа",
         Kind::keep_waiting, ""},
        {"other state", request_for("/callback?state=T&code=C"), "400 Bad Request",
         "Эта ссылка от другой попытки входа", Kind::keep_waiting, ""},
        {"error and code", request_for("/callback?state=S&error=&code=C"), "200 OK", "Вход отклонён", Kind::refused,
         ""},
        {"empty code", request_for("/callback?state=S&code="), "400 Bad Request", "Нет кода входа",
         Kind::keep_waiting, ""},
        {"plus", request_for("/callback?state=S&code=a+b"), "200 OK", "Готово", Kind::code, "a b"},
        {"escaped plus", request_for("/callback?state=S&code=a%2Bb"), "200 OK", "Готово", Kind::code, "a+b"},
        {"last state wins", request_for("/callback?state=S&state=T&code=C"), "400 Bad Request",
         "Эта ссылка от другой попытки входа", Kind::keep_waiting, ""},
        {"last state wins, right", request_for("/callback?state=T&state=S&code=C"), "200 OK", "Готово", Kind::code,
         "C"},
        {"favicon", request_for("/favicon.ico"), nullptr, nullptr, Kind::keep_waiting, ""},
        {"post", request_for("/callback?state=S&code=C", "POST"), nullptr, nullptr, Kind::keep_waiting, ""},
        {"trailing slash", request_for("/callback/?state=S&code=C"), nullptr, nullptr, Kind::keep_waiting, ""},
        {"garbage", std::string("\x01\x02\xff garbage"), nullptr, nullptr, Kind::keep_waiting, ""},
        {"nothing", std::string(), nullptr, nullptr, Kind::keep_waiting, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto judged = judge_callback_request(row.request, "S");
        EXPECT_EQ(judged.decision.kind, row.kind);
        EXPECT_EQ(judged.decision.code, row.code);
        if (!row.status) {
            EXPECT_EQ(judged.response, not_found);
            // These rows have a null title too, and the checks below would build a string from it.
            continue;
        }
        const std::string page = callback_page(row.title, "");
        // The first empty line ends the headers. Its four characters stay with the header part,
        // and the body begins right after them.
        auto body_at = judged.response.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos);
        std::string body = judged.response.substr(body_at + 4);
        // The length is worked out from the body actually returned and counts bytes, which matters
        // because the Cyrillic text takes two bytes a letter.
        EXPECT_EQ(judged.response.substr(0, body_at + 4),
                  "HTTP/1.1 " + std::string(row.status)
                      + "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                        "Connection: close\r\nContent-Length: "
                      + std::to_string(body.size()) + "\r\n\r\n");
        EXPECT_NE(body.find("<title>" + std::string(row.title) + " — Кавра</title>"), std::string::npos);
        EXPECT_NE(body.find("<h1>" + std::string(row.title) + "</h1>"), std::string::npos);
        EXPECT_NE(body.find("<html lang=\"ru\">"), std::string::npos);
        EXPECT_NE(body.find("width=device-width,initial-scale=1"), std::string::npos);
        // The page must not repeat any of the request's address, which carries the state and the
        // code.
        EXPECT_EQ(body.find("state="), std::string::npos);
        EXPECT_EQ(body.find("callback"), std::string::npos);
    }
}

}  // namespace
}  // namespace kavra::site
