/*
 * Checks, with tables of addresses, what the main frame, new windows and embedded frames may do
 * with an address, and which addresses are passed to an outside program. The decision functions
 * are compared directly with an expected value. The commands that open something receive a
 * FakeOpener, so the tests see the exact address that would leave the application, or that none
 * did.
 */
#include "app/navigation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavra::app {

using host::Opener;

namespace {

const std::string kavra_site = "https://kavra.app/";

// Lets a failed comparison print a word instead of a raw enum value. The switch has no default, so
// a compiler can warn when an enumerator is added; "?" is left for values outside the enum.
const char* name_of(Navigation n)
{
    switch (n) {
    case Navigation::load:
        return "load";
    case Navigation::open_outside:
        return "open_outside";
    case Navigation::refuse:
        return "refuse";
    }
    return "?";
}

TEST(Navigation, MainFrameLoadsOnlyOwnPagesAndTheSite)
{
    struct Row {
        const char* url;
        Navigation expected;
        const char* opened;  // what goes to the opener, for open_outside
    } rows[] = {
        {"kavra-app://localhost/c/1", Navigation::load, nullptr},
        {"kavra-app://localhost", Navigation::load, nullptr},
        {"about:blank", Navigation::load, nullptr},
        {"blob:kavra-app://localhost/4f1c", Navigation::load, nullptr},
        {"data:text/html,<p>x</p>", Navigation::load, nullptr},
        {"https://kavra.app/x", Navigation::load, nullptr},
        {"HTTPS://KAVRA.app/x", Navigation::load, nullptr},
        {"https://kavra.app:443/x", Navigation::load, nullptr},
        {"https://kavra.app:8443/", Navigation::open_outside, "https://kavra.app:8443/"},
        {"http://kavra.app/", Navigation::open_outside, "http://kavra.app/"},
        {"https://www.kavra.app/", Navigation::open_outside, "https://www.kavra.app/"},
        {"https://other.example/a b", Navigation::open_outside, "https://other.example/a%20b"},
        {"http://localhost/", Navigation::open_outside, "http://localhost/"},
        {"mailto:a@b.example", Navigation::open_outside, "mailto:a@b.example"},
        {"tel:+7 900", Navigation::open_outside, "tel:+7 900"},
        {"javascript:alert(1)", Navigation::refuse, nullptr},
        {"file:///etc/passwd", Navigation::refuse, nullptr},
        {"ftp://kavra.app/", Navigation::refuse, nullptr},
        {"kavra://open/c/1", Navigation::refuse, nullptr},
        {"kavra-ipc://localhost/app_info", Navigation::refuse, nullptr},
        {"kavra-asset://localhost/%2Fetc%2Fpasswd", Navigation::refuse, nullptr},
        {"kavra-app://evil/", Navigation::refuse, nullptr},
        {"no url at all", Navigation::refuse, nullptr},
        {"", Navigation::refuse, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        Navigation got = decide_navigation(row.url, kavra_site);
        EXPECT_STREQ(name_of(got), name_of(row.expected));
        // Asked for each row but compared only where something should be opened. The address may
        // differ from the input: "a b" in an https path becomes "a%20b", while "tel:+7 900" keeps
        // its space.
        auto outside = outside_url(row.url);
        if (row.opened) {
            EXPECT_EQ(outside, std::optional<std::string>(row.opened));
        }
    }
}

// With an unusable site no web address can match it, so even the usual site goes outside. The
// application's own pages do not depend on the site and still load.
TEST(Navigation, SiteThatDoesNotParseLoadsNoWebPage)
{
    EXPECT_EQ(decide_navigation("https://kavra.app/", "not a site"), Navigation::open_outside);
    EXPECT_EQ(decide_navigation("kavra-app://localhost/", "not a site"), Navigation::load);
}

// Loading is not an outcome here: the site itself goes outside, and about:blank and own pages,
// which the main frame loads, are dropped.
TEST(Navigation, NewWindowsGoOutsideOrAreDropped)
{
    struct Row {
        const char* url;
        NewWindow expected;
    } rows[] = {
        {"https://kavra.app/x", NewWindow::open_outside},
        {"http://example.com/", NewWindow::open_outside},
        {"mailto:a@b.example", NewWindow::open_outside},
        {"tel:123", NewWindow::open_outside},
        {"file:///etc/passwd", NewWindow::drop},
        {"ftp://example.com/f", NewWindow::drop},
        {"kavra-app://localhost/", NewWindow::drop},
        {"javascript:alert(1)", NewWindow::drop},
        {"about:blank", NewWindow::drop},
        {"", NewWindow::drop},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(decide_new_window(row.url), row.expected);
    }
}

TEST(Navigation, FramesNeverReachFilesOrOurSchemes)
{
    struct Row {
        const char* url;
        bool allowed;
    } rows[] = {
        {"https://kavra.app/embed", true},
        {"http://127.0.0.1:8080/", true},
        {"blob:kavra-app://localhost/1", true},
        {"about:blank", true},
        {"file:///etc/passwd", false},
        {"kavra-app://localhost/", false},
        {"kavra-ipc://localhost/app_info", false},
        {"kavra-asset://localhost/%2Fx", false},
        {"kavra://open", false},
        {"not a url", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(frame_navigation_allowed(row.url), row.allowed);
    }
}

// Records each address before it looks at failure, so an attempt that fails is still visible in
// opened.
struct FakeOpener {
    std::vector<std::string> opened;
    std::optional<std::string> failure;

    // The returned function holds a pointer to this object, so the fake must outlive every use of
    // it.
    Opener opener()
    {
        return [this](const std::string& url) -> Result<void> {
            opened.push_back(url);
            if (failure)
                return Error{*failure};
            return {};
        };
    }
};

TEST(Navigation, OpenExternalTakesOnlyOutsideSchemes)
{
    struct Row {
        const char* url;
        const char* opened;  // null when refused
    } rows[] = {
        {"HTTPS://Example.COM/a", "https://example.com/a"},
        {"http://example.com", "http://example.com/"},
        {"mailto:a@b.example", "mailto:a@b.example"},
        {"tel:123", "tel:123"},
        {"FTP://x", nullptr},
        {"не ссылка", nullptr},
        {"file:///etc/passwd", nullptr},
        {"javascript:alert(1)", nullptr},
        {"kavra://open", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        // A new fake for each row, so opened holds that row's address alone.
        FakeOpener fake;
        auto result = open_external(row.url, fake.opener());
        if (row.opened) {
            EXPECT_TRUE(result);
            EXPECT_EQ(fake.opened, std::vector<std::string>{row.opened});
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, "этот адрес приложение не открывает");
            EXPECT_TRUE(fake.opened.empty());
        }
    }
}

// The text is always placed below the site and cannot replace its host: "//evil.com/x" turns into
// a path on kavra.app, and "\evil.com" gives just the front page.
TEST(Navigation, OpenSiteStaysOnTheSite)
{
    struct Row {
        const char* path;
        const char* opened;
    } rows[] = {
        {"\\evil.com", "https://kavra.app/"},
        {"//evil.com/x", "https://kavra.app/evil.com/x"},
        {"/pricing", "https://kavra.app/pricing"},
        {"pricing?x=1", "https://kavra.app/pricing?x=1"},
        {"go/https://evil.com", "https://kavra.app/go/https://evil.com"},
        {"", "https://kavra.app/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        FakeOpener fake;
        EXPECT_TRUE(open_site(kavra_site, row.path, fake.opener()));
        EXPECT_EQ(fake.opened, std::vector<std::string>{row.opened});
    }
}

// Both addresses are acceptable, so the calls get as far as the opener, and its own text must come
// back unchanged instead of the refusal message. One fake serves both calls because failure stays
// set.
TEST(Navigation, OpenerFailureIsTheCommandsError)
{
    FakeOpener fake;
    fake.failure = "нет программы для ссылок";
    auto external = open_external("https://example.com/", fake.opener());
    ASSERT_FALSE(external);
    EXPECT_EQ(external.error().message, "нет программы для ссылок");
    auto on_site = open_site(kavra_site, "/x", fake.opener());
    ASSERT_FALSE(on_site);
    EXPECT_EQ(on_site.error().message, "нет программы для ссылок");
}

}  // namespace
}  // namespace kavra::app
