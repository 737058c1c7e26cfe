/*
 * Checks how addresses are built from the site's base address and how their origins compare. The
 * first two tests run tables of paths through site_url, which gives an address on the site for
 * each row, and api_url, which may answer with nothing. The last test covers origin_string and
 * same_origin, down to the addresses that have no web origin.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/timing.hpp"
#include "site/api.hpp"
#include "site/site_url.hpp"

namespace kavra::site {
namespace {

// Dereferences the parse result unchecked, so the text must be one that Url::parse accepts.
Url parsed(std::string_view text)
{
    return *Url::parse(text);
}

TEST(SiteUrlTest, SiteUrlStaysOnTheSite)
{
    const Url site = parsed("https://kavra.app/");
    struct Row {
        const char* path;
        const char* href;
    };
    // URL parsers read a backslash as a slash in http addresses, so both evil.test rows could name
    // another host; they come out as the bare root.
    const Row rows[] = {
        {"pricing", "https://kavra.app/pricing"},
        {"///account?tab=keys#x", "https://kavra.app/account?tab=keys#x"},
        {"", "https://kavra.app/"},
        {"\\\\evil.test/x", "https://kavra.app/"},
        {"/\\evil.test", "https://kavra.app/"},
        {"a/../../b", "https://kavra.app/b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(site_url(site, row.path).href(), row.href);
    }
}

TEST(SiteUrlTest, ApiUrlIsRefusedUnlessItStaysUnderApi)
{
    const Url site = parsed("http://127.0.0.1:8443/");
    struct Row {
        const char* path;
        const char* href;  // null: refused
    };
    // Dot segments count in their percent-encoded and backslash forms too. "/apix/" shows that the
    // prefix has to end at a slash.
    const Row rows[] = {
        {"/api/app/messages", "http://127.0.0.1:8443/api/app/messages"},
        {"/api/chats?x=1", "http://127.0.0.1:8443/api/chats?x=1"},
        {"/api/../secret", nullptr},
        {"/api/%2e%2e/secret", nullptr},
        {"/api/\\..\\secret", nullptr},
        {"/apix/", nullptr},
        {"api/app", nullptr},
        {"//evil.test/api/", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto url = api_url(site, row.path);
        ASSERT_EQ(url.has_value(), row.href != nullptr);
        if (url) {
            EXPECT_EQ(url->href(), row.href);
        }
    }
    auto api = Api::create("https://kavra.app/", "1.0.0", Timing::defaults());
    ASSERT_TRUE(api.has_value());
    EXPECT_EQ(api_url(**api, "/api/app/messages")->href(), "https://kavra.app/api/app/messages");
    EXPECT_FALSE(Api::create("not a url", "1.0.0", Timing::defaults()).has_value());
}

TEST(SiteUrlTest, OriginsAndSameOrigin)
{
    EXPECT_EQ(origin_string(parsed("https://kavra.app:443/x")), "https://kavra.app");
    EXPECT_EQ(origin_string(parsed("http://127.0.0.1:8443/x")), "http://127.0.0.1:8443");
    EXPECT_EQ(origin_string(parsed("kavra://open/chat")), "null");
    // Host case and the default port 443 make no difference; the scheme and any other port do.
    EXPECT_TRUE(site::same_origin(parsed("https://kavra.app/a"), parsed("https://KAVRA.app:443/b")));
    EXPECT_FALSE(site::same_origin(parsed("https://kavra.app/"), parsed("http://kavra.app/")));
    EXPECT_FALSE(site::same_origin(parsed("https://kavra.app/"), parsed("https://kavra.app:444/")));
    // An address with an opaque origin does not match even itself.
    const Url opaque = parsed("kavra://open");
    EXPECT_FALSE(site::same_origin(opaque, opaque));
}

}  // namespace
}  // namespace kavra::site
