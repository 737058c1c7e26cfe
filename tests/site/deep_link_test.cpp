/*
 * Puts a table of links through `Url::parse` and then `site::parse_deep_link`, and compares the
 * outcome with the front-end path expected, or with none for a refused link.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/url.hpp"
#include "site/deep_link.hpp"

namespace kavra::test {
namespace {

TEST(DeepLinkTest, LinksOpenTheirFrontEndPathOrNothing)
{
    struct Row {
        const char* link;
        std::optional<std::string> path;
    };
    const Row rows[] = {
        {"kavra://open/c/abc", "/c/abc"},
        {"kavra:open/c/abc", "/c/abc"},
        {"kavra:///open//c/abc", "/c/abc"},
        {"kavra://open", "/"},
        {"kavra://open?x=1", "/?x=1"},
        {"kavra://open#top", "/#top"},
        {"kavra://opener/x", "/opener/x"},
        {"kavra://opened", "/opened"},
        {"kavra://c/abc", "/c/abc"},
        {"kavra://open/a:b", std::nullopt},
        {"kavra://settings?tab=models&x=1", "/settings?tab=models&x=1"},
        {"KAVRA://open/c/abc", "/c/abc"},
        {"kavra://open/c/%D0%B0", "/c/%D0%B0"},
        {"kavra://open/c/а", "/c/%D0%B0"},  // normalised to percent-encoding first
        {"kavra://open/c/a,b", std::nullopt},
        {"kavra://open/c/a+b", std::nullopt},
        {"kavra://open/c/a'b", std::nullopt},
        {"kavra://user@open/c", std::nullopt},
        {"https://kavra.app/open/c/abc", std::nullopt},
        {"kavrax://open/c/abc", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.link);
        auto url = Url::parse(row.link);
        // Each link, even a refused one, must be a valid URL, so nullopt comes from
        // `parse_deep_link` itself.
        ASSERT_TRUE(url);
        EXPECT_EQ(site::parse_deep_link(*url), row.path);
    }
}

}  // namespace
}  // namespace kavra::test
