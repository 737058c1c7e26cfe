#include "core/url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace kavra {
namespace {

constexpr const char* fail = "<failure>";

std::string href_or_failure(std::string_view input, const char* base = nullptr)
{
    if (base) {
        auto b = Url::parse(base);
        if (!b)
            return std::string("<bad base>");
        auto u = Url::parse(input, *b);
        return u ? u->href() : std::string(fail);
    }
    auto u = Url::parse(input);
    return u ? u->href() : std::string(fail);
}

struct HrefRow {
    const char* name;
    std::string_view input;
    const char* base;
    const char* href;
};

TEST(UrlTest, ParsesAndNormalises)
{
    const HrefRow rows[] = {
        {"scheme and host lower-cased", "HTTPS://EXAMPLE.com/Path", nullptr, "https://example.com/Path"},
        {"empty path of a special URL is /", "http://example.com", nullptr, "http://example.com/"},
        {"default https port dropped", "https://example.com:443/", nullptr, "https://example.com/"},
        {"default port with leading zeros dropped", "http://h:000080/", nullptr, "http://h/"},
        {"other port kept", "https://example.com:8443/", nullptr, "https://example.com:8443/"},
        {"ws default port dropped", "ws://h:80/", nullptr, "ws://h/"},
        {"empty port ignored", "http://h:/x", nullptr, "http://h/x"},
        {"port too large", "http://h:65536/", nullptr, fail},
        {"port not a number", "http://h:8o/", nullptr, fail},
        {"missing slashes of a special scheme", "http:example.com/a", nullptr, "http://example.com/a"},
        {"extra slashes of a special scheme", "https:////example.com///x", nullptr, "https://example.com///x"},
        {"backslashes in a special URL", "http:\\\\h\\a\\b", nullptr, "http://h/a/b"},
        {"backslash kept in a non-special path", "sc://h/a\\b", nullptr, "sc://h/a\\b"},
        {"tabs and newlines removed", "ht\ttp://h\n/a\rb", nullptr, "http://h/ab"},
        {"C0 and spaces trimmed at the ends", std::string_view("\0 http://h/ \x1f", 13), nullptr, "http://h/"},
        {"credentials kept and encoded", "http://u s:p@ss@h/", nullptr, "http://u%20s:p%40ss@h/"},
        {"empty password dropped", "http://u:@h/", nullptr, "http://u@h/"},
        {"credentials without host", "http://u@/x", nullptr, fail},
        {"missing host", "http:///", nullptr, fail},
        {"opaque path", "mailto:Someone@Example.com", nullptr, "mailto:Someone@Example.com"},
        {"opaque path keeps spaces, encodes controls", "sc:a b\x01" "c", nullptr, "sc:a b%01c"},
        {"non-special with empty host", "sc://", nullptr, "sc://"},
        {"non-special without host keeps a leading //", "sc:/.//p", nullptr, "sc:/.//p"},
        {"non-special path .. then //", "sc:/a/..//p", nullptr, "sc:/.//p"},
        {"no scheme and no base", "/just/a/path", nullptr, fail},
        {"empty input", "", nullptr, fail},
        {"scheme must start with a letter", "1x://h", nullptr, fail},
        {"ill-formed UTF-8 becomes U+FFFD", "http://h/\xff", nullptr, "http://h/%EF%BF%BD"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(href_or_failure(row.input, row.base), row.href);
    }
}

TEST(UrlTest, ResolvesAgainstBase)
{
    const char* base = "http://a/b/c/d;p?q";
    const HrefRow rows[] = {
        {"other scheme", "g:h", base, "g:h"},
        {"sibling", "g", base, "http://a/b/c/g"},
        {"dot sibling", "./g", base, "http://a/b/c/g"},
        {"directory", "g/", base, "http://a/b/c/g/"},
        {"absolute path", "/g", base, "http://a/g"},
        {"network path", "//g", base, "http://g/"},
        {"query only", "?y", base, "http://a/b/c/d;p?y"},
        {"fragment only keeps query", "#s", base, "http://a/b/c/d;p?q#s"},
        {"empty keeps all but fragment", "", base, "http://a/b/c/d;p?q"},
        {"dot", ".", base, "http://a/b/c/"},
        {"dot dot", "..", base, "http://a/b/"},
        {"dot dot twice", "../../g", base, "http://a/g"},
        {"climbs no higher than root", "../../../../g", base, "http://a/g"},
        {"encoded dot segments", "%2e%2E/%2e/g", base, "http://a/b/g"},
        {"dot-like names stay", "g./..g/...", base, "http://a/b/c/g./..g/..."},
        {"backslash as slash", "\\g\\h", base, "http://a/g/h"},
        {"same scheme without slashes is relative", "http:g", base, "http://a/b/c/g"},
        {"other special scheme is absolute", "https:g", base, "https://g/"},
        {"non-special base", "../x", "sc://h/a/b", "sc://h/x"},
        {"fragment on opaque base", "#f", "mailto:x", "mailto:x#f"},
        {"path on opaque base", "y", "mailto:x", fail},
        {"file base", "../x", "file:///a/b/c", "file:///a/x"},
        {"file base with host", "x", "file://host/a/b", "file://host/a/x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(href_or_failure(row.input, row.base), row.href);
    }
}

struct HostRow {
    const char* name;
    const char* input;
    UrlHostKind kind;
    const char* hostname;  // nullptr: the URL fails to parse
};

TEST(UrlTest, ReadsHostForms)
{
    const HostRow rows[] = {
        {"hex and shortened IPv4", "http://0x7f.1/", UrlHostKind::ipv4, "127.0.0.1"},
        {"single decimal number", "http://2130706433/", UrlHostKind::ipv4, "127.0.0.1"},
        {"octal parts", "http://0177.0.0.01/", UrlHostKind::ipv4, "127.0.0.1"},
        {"three parts", "http://192.168.257/", UrlHostKind::ipv4, "192.168.1.1"},
        {"trailing dot", "http://1.2.3.4./", UrlHostKind::ipv4, "1.2.3.4"},
        {"full-width digits", "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x91/", UrlHostKind::ipv4,
         "127.0.0.1"},
        {"part too large", "http://1.256.0.1/", UrlHostKind::ipv4, nullptr},
        {"last part too large", "http://1.2.65536/", UrlHostKind::ipv4, nullptr},
        {"whole address too large", "http://4294967296/", UrlHostKind::ipv4, nullptr},
        {"five parts", "http://1.2.3.4.5/", UrlHostKind::ipv4, nullptr},
        {"bad octal", "http://09.1.1.1/", UrlHostKind::ipv4, nullptr},
        {"ends in a number", "http://foo.0x4/", UrlHostKind::ipv4, nullptr},
        {"huge number does not wrap", "http://18446744073709551617/", UrlHostKind::ipv4, nullptr},
        {"number first is a domain", "http://123.foo/", UrlHostKind::domain, "123.foo"},
        {"IPv4 form kept in opaque host", "sc://0x7f.1/", UrlHostKind::opaque, "0x7f.1"},
        {"IPv6 loopback", "http://[0:0:0:0:0:0:0:1]/", UrlHostKind::ipv6, "[::1]"},
        {"IPv6 first longest run", "http://[1:0:0:2:0:0:0:3]/", UrlHostKind::ipv6, "[1:0:0:2::3]"},
        {"IPv6 run of one not compressed", "http://[1:0:2:3:4:5:6:7]/", UrlHostKind::ipv6, "[1:0:2:3:4:5:6:7]"},
        {"IPv6 upper case and leading zeros", "http://[FEDC:0BA9::000A]/", UrlHostKind::ipv6, "[fedc:ba9::a]"},
        {"IPv6 with IPv4 tail", "http://[::ffff:192.168.0.1]/", UrlHostKind::ipv6, "[::ffff:c0a8:1]"},
        {"IPv6 in an opaque URL", "sc://[::1]/", UrlHostKind::ipv6, "[::1]"},
        {"IPv6 two runs", "http://[1::2::3]/", UrlHostKind::ipv6, nullptr},
        {"IPv6 nine pieces", "http://[1:2:3:4:5:6:7:8:9]/", UrlHostKind::ipv6, nullptr},
        {"IPv6 short IPv4 tail", "http://[::1.2.3]/", UrlHostKind::ipv6, nullptr},
        {"IPv6 IPv4 leading zero", "http://[::01.2.3.4]/", UrlHostKind::ipv6, nullptr},
        {"IPv6 unclosed", "http://[::1/", UrlHostKind::ipv6, nullptr},
        {"IDNA", "http://b\xC3\xBC" "cher.de/", UrlHostKind::domain, "xn--bcher-kva.de"},
        {"IDNA upper case", "http://B\xC3\x9C" "CHER.DE/", UrlHostKind::domain, "xn--bcher-kva.de"},
        {"Cyrillic", "http://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84/", UrlHostKind::domain,
         "xn--e1afmkfd.xn--p1ai"},
        {"full-width letters and dot", "http://\xEF\xBD\x85\xEF\xBD\x98\xEF\xBC\x8E\xEF\xBD\x83\xEF\xBD\x8F/",
         UrlHostKind::domain, "ex.co"},
        {"ideographic full stop", "http://a\xE3\x80\x82" "b/", UrlHostKind::domain, "a.b"},
        {"non-transitional sharp s", "http://fa\xC3\x9F.de/", UrlHostKind::domain, "xn--fa-hia.de"},
        {"percent-encoded UTF-8", "http://%e4%bd%a0.com/", UrlHostKind::domain, "xn--6qq.com"},
        {"ASCII upper case", "http://EXAMPLE.com/", UrlHostKind::domain, "example.com"},
        {"hyphens not checked", "http://-a-.com/", UrlHostKind::domain, "-a-.com"},
        {"valid punycode kept", "http://xn--bcher-kva.de/", UrlHostKind::domain, "xn--bcher-kva.de"},
        {"invalid punycode", "http://xn--a.com/", UrlHostKind::domain, nullptr},
        {"mapped to nothing", "http://\xC2\xAD/", UrlHostKind::domain, nullptr},
        {"disallowed code point", "http://\xEF\xB7\x90.com/", UrlHostKind::domain, nullptr},
        {"forbidden space", "http://a b/", UrlHostKind::domain, nullptr},
        {"forbidden percent after decoding", "http://a%25b/", UrlHostKind::domain, nullptr},
        {"forbidden caret", "http://a^b/", UrlHostKind::domain, nullptr},
        {"forbidden control after decoding", "http://a%00b/", UrlHostKind::domain, nullptr},
        {"opaque host keeps case and encodes", "sc://H\xC3\xBC/", UrlHostKind::opaque, "H%C3%BC"},
        {"opaque host forbids a space", "sc://a b/", UrlHostKind::opaque, nullptr},
        {"opaque host allows percent", "sc://a%zz/", UrlHostKind::opaque, "a%zz"},
        {"file localhost is empty", "file://LOCALHOST/x", UrlHostKind::empty, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto url = Url::parse(row.input);
        if (!row.hostname) {
            EXPECT_FALSE(url.has_value()) << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value()) << url.error().detail;
        ASSERT_TRUE(url->host().has_value());
        EXPECT_EQ(url->host()->kind, row.kind);
        EXPECT_EQ(url->hostname(), row.hostname);
    }
}

TEST(UrlTest, HostKeepsAddressNumbers)
{
    auto v4 = Url::parse("http://10.1.2.3/");
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ(v4->host()->ipv4, 0x0A010203u);
    auto v6 = Url::parse("http://[fd00::1]/");
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->host()->ipv6[0], 0xFD00);
    EXPECT_EQ(v6->host()->ipv6[7], 1);
}

struct EncodingRow {
    const char* name;
    const char* input;
    const char* href;
};

TEST(UrlTest, PercentEncodesEachComponentWithItsSet)
{
    const EncodingRow rows[] = {
        {"path", "http://h/a b\"<>`{}?x", "http://h/a%20b%22%3C%3E%60%7B%7D?x"},
        {"path keeps reserved and existing escapes", "http://h/!$&'()*+,;=:@%41%zz^|[]",
         "http://h/!$&'()*+,;=:@%41%zz^|[]"},
        {"query", "http://h/?a b\"<>`'{}", "http://h/?a%20b%22%3C%3E`%27{}"},
        {"query of non-special keeps apostrophe", "sc://h/?a'b c", "sc://h/?a'b%20c"},
        {"fragment", "http://h/#a b\"<>`'#", "http://h/#a%20b%22%3C%3E%60'#"},
        {"userinfo", "http://a;=[]^|`{}@h/", "http://a%3B%3D%5B%5D%5E%7C%60%7B%7D@h/"},
        {"non-ASCII in each part", "http://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", "http://h/%C3%A9?%C3%A9#%C3%A9"},
        {"controls in path", "http://h/\x01\x7f", "http://h/%01%7F"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(href_or_failure(row.input), row.href);
    }
}

TEST(UrlTest, ResolvesDotSegments)
{
    const EncodingRow rows[] = {
        {"plain", "http://h/a/b/c/./../../g", "http://h/a/g"},
        {"encoded, mixed case", "http://h/a/%2E/b/.%2e/c", "http://h/a/c"},
        {"trailing dot dot leaves a slash", "http://h/a/b/..", "http://h/a/"},
        {"above root", "http://h/../../x", "http://h/x"},
        {"encoded slash is no separator", "http://h/a/..%2f/b", "http://h/a/..%2f/b"},
        {"three dots are a name", "http://h/a/.../b", "http://h/a/.../b"},
        {"before query", "http://h/a/b/..?q", "http://h/a/?q"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(href_or_failure(row.input), row.href);
    }
}

TEST(UrlTest, ReadsFileUrls)
{
    const HrefRow rows[] = {
        {"absolute path", "file:///tmp/a b", nullptr, "file:///tmp/a%20b"},
        {"localhost dropped", "file://localhost/etc/hosts", nullptr, "file:///etc/hosts"},
        {"host kept", "file://server/share", nullptr, "file://server/share"},
        {"single slash", "file:/x", nullptr, "file:///x"},
        {"no slash", "file:x", nullptr, "file:///x"},
        {"dot dot stops at root", "file:///a/../../b", nullptr, "file:///b"},
        {"drive letter normalised", "file:///C|/x", nullptr, "file:///C:/x"},
        {"drive letter is not a host", "file://C:/x", nullptr, "file:///C:/x"},
        {"drive letter survives dot dot", "file:///C:/../..", nullptr, "file:///C:/"},
        {"backslashes", "file:\\\\host\\x", nullptr, "file://host/x"},
        {"port refused", "file://h:1/x", nullptr, fail},
        {"relative to file base", "y", "file:///a/b", "file:///a/y"},
        {"query relative to file base", "?q", "file:///a/b", "file:///a/b?q"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(href_or_failure(row.input, row.base), row.href);
    }
}

TEST(UrlTest, ExposesComponents)
{
    auto url = Url::parse("HTTPS://us%65r:p%40ss@Example.COM:8443/a/b?x=1&y#frag");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->username(), "us%65r");
    EXPECT_EQ(url->password(), "p%40ss");
    EXPECT_TRUE(url->has_credentials());
    EXPECT_EQ(url->hostname(), "example.com");
    EXPECT_EQ(url->host()->kind, UrlHostKind::domain);
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->port_or_default(), 8443);
    EXPECT_EQ(url->pathname(), "/a/b");
    EXPECT_EQ(url->query(), "x=1&y");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->search(), "?x=1&y");
    EXPECT_EQ(url->hash(), "#frag");
    EXPECT_TRUE(url->is_special());
    EXPECT_FALSE(url->has_opaque_path());

    auto bare = Url::parse("http://h/?#");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->query(), "");
    EXPECT_EQ(bare->fragment(), "");
    EXPECT_EQ(bare->search(), "");
    EXPECT_EQ(bare->port(), std::nullopt);
    EXPECT_EQ(bare->port_or_default(), 80);

    auto mail = Url::parse("mailto:a@b");
    ASSERT_TRUE(mail.has_value());
    EXPECT_FALSE(mail->host().has_value());
    EXPECT_TRUE(mail->has_opaque_path());
    EXPECT_EQ(mail->pathname(), "a@b");
    EXPECT_EQ(mail->hostname(), "");
}

struct OriginRow {
    const char* name;
    const char* input;
    const char* origin;
};

TEST(UrlTest, SerialisesOrigins)
{
    const OriginRow rows[] = {
        {"https default port omitted", "https://Example.com:443/x", "https://example.com"},
        {"non-default port kept", "https://example.com:8443/x", "https://example.com:8443"},
        {"http on 443 keeps it", "http://example.com:443/", "http://example.com:443"},
        {"credentials, path and query left out", "http://u:p@h:81/a?b#c", "http://h:81"},
        {"IPv6 host", "http://[::1]:8080/", "http://[::1]:8080"},
        {"IDNA host", "wss://b\xC3\xBC" "cher.de/", "wss://xn--bcher-kva.de"},
        {"file is opaque", "file:///x", "null"},
        {"non-special is opaque", "sc://h/", "null"},
        {"opaque path is opaque", "mailto:a@b", "null"},
        {"blob wraps its https URL", "blob:https://h:8443/uuid", "https://h:8443"},
        {"blob of anything else is opaque", "blob:sc://h/x", "null"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto url = Url::parse(row.input);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->origin_string(), row.origin);
    }
}

struct SameOriginRow {
    const char* name;
    const char* a;
    const char* b;
    bool same;
};

TEST(UrlTest, ComparesOrigins)
{
    const SameOriginRow rows[] = {
        {"written default port", "https://h/", "https://h:443/x?y", true},
        {"different port", "https://h/", "https://h:444/", false},
        {"different scheme", "http://h/", "https://h/", false},
        {"host case and IDNA", "https://B\xC3\x9C" "CHER.de/", "https://xn--bcher-kva.de/", true},
        {"IPv4 spellings", "http://127.1/", "http://0x7f.0.0.1/", true},
        {"www is another host", "https://h/", "https://www.h/", false},
        {"credentials ignored", "https://u@h/", "https://h/", true},
        {"opaque never equal", "sc://h/", "sc://h/", false},
        {"file never equal", "file:///a", "file:///a", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto a = Url::parse(row.a);
        auto b = Url::parse(row.b);
        ASSERT_TRUE(a.has_value());
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(same_origin(*a, *b), row.same);
        EXPECT_EQ(same_origin(*b, *a), row.same);
    }
}

struct ChangeRow {
    const char* name;
    const char* input;
    const char* path;
    const char* href;
};

TEST(UrlTest, ReplacesThePath)
{
    const ChangeRow rows[] = {
        {"keeps query and fragment", "https://h/v1?api-version=2#f", "/v1/chat/completions",
         "https://h/v1/chat/completions?api-version=2#f"},
        {"empty path of http is /", "http://h/a/b", "", "http://h/"},
        {"relative text still starts at the root", "http://h/a/b", "x/y", "http://h/x/y"},
        {"question mark and hash are encoded", "http://h/", "/a?b#c", "http://h/a%3Fb%23c"},
        {"dot segments resolved", "http://h/", "/api/../../x/./y", "http://h/x/y"},
        {"backslash is a slash in special URLs", "http://h/", "\\a\\b", "http://h/a/b"},
        {"spaces encoded", "http://h/", "/a b", "http://h/a%20b"},
        {"non-special empty path", "sc://h/a", "", "sc://h"},
        {"non-special without host guards a //", "sc:/a", "//x", "sc:/.//x"},
        {"opaque path left alone", "mailto:a@b", "/x", "mailto:a@b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto url = Url::parse(row.input);
        ASSERT_TRUE(url.has_value());
        url->set_pathname(row.path);
        EXPECT_EQ(url->href(), row.href);
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->href(), url->href());
    }
}

TEST(UrlTest, DropsTheFragment)
{
    auto url = Url::parse("https://h/a?q#frag");
    ASSERT_TRUE(url.has_value());
    url->clear_fragment();
    EXPECT_EQ(url->href(), "https://h/a?q");
    EXPECT_FALSE(url->fragment().has_value());
}

struct QueryRow {
    const char* name;
    const char* input;
    std::string_view key;
    std::string_view value;
    const char* href;
};

TEST(UrlTest, AppendsQueryPairs)
{
    const QueryRow rows[] = {
        {"first pair", "https://h/p", "a", "1", "https://h/p?a=1"},
        {"joined with &", "https://h/p?x=1", "a", "2", "https://h/p?x=1&a=2"},
        {"bare question mark", "https://h/p?", "a", "b", "https://h/p?a=b"},
        {"existing query left as written", "https://h/p?x=a%20b'", "k", "v", "https://h/p?x=a%20b%27&k=v"},
        {"form encoding", "https://h/p", "a b&=", "x+y/\xD1\x8F~*-._!", "https://h/p?a+b%26%3D=x%2By%2F%D1%8F%7E*-._%21"},
        {"fragment stays last", "https://h/p#f", "a", "", "https://h/p?a=#f"},
        {"ill-formed UTF-8", "https://h/p", "\xff", "1", "https://h/p?%EF%BF%BD=1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto url = Url::parse(row.input);
        ASSERT_TRUE(url.has_value());
        url->append_query_pair(row.key, row.value);
        EXPECT_EQ(url->href(), row.href);
    }
}

// The corpus of inputs kept beside this file, each with an optional base.
std::vector<std::pair<std::string, std::optional<std::string>>> read_corpus()
{
    std::ifstream in(std::string(KAVRA_TEST_SOURCE_DIR) + "/core/fixtures/url_corpus.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto json = parse_json(text.str());
    std::vector<std::pair<std::string, std::optional<std::string>>> cases;
    if (!json)
        return cases;
    for (const auto& item : *json) {
        std::optional<std::string> base;
        if (item.contains("base"))
            base = item["base"].get<std::string>();
        cases.emplace_back(item["input"].get<std::string>(), base);
    }
    return cases;
}

Result<Url> parse_case(const std::string& input, const std::optional<std::string>& base)
{
    if (!base)
        return Url::parse(input);
    auto b = Url::parse(*base);
    if (!b)
        return b.error();
    return Url::parse(input, *b);
}

TEST(UrlTest, ReparsingHrefIsStable)
{
    auto cases = read_corpus();
    ASSERT_GT(cases.size(), 100u);
    for (const auto& [input, base] : cases) {
        auto url = parse_case(input, base);
        if (!url)
            continue;
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again.has_value()) << input << " -> " << url->href();
        EXPECT_EQ(again->href(), url->href()) << input;
        EXPECT_EQ(*again, *url) << input;
    }
}

constexpr const char* node_script = R"JS(
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map((c) => {
  try {
    const u = c.base === undefined ? new URL(c.input) : new URL(c.input, c.base);
    return [u.href, u.origin, u.protocol, u.username, u.password, u.hostname, u.port,
            u.pathname, u.search, u.hash];
  } catch (e) {
    return null;
  }
});
fs.writeFileSync(process.argv[3], JSON.stringify(out));
)JS";

// Inputs where Node's parser departs from the URL rules we follow; for these our own result
// is checked instead of Node's.
struct Divergence {
    const char* input;
    const char* href;  // our result, or `fail`
    const char* why;
};

constexpr Divergence node_divergences[] = {
    {"http://xn--zz-.de/", fail, "an xn-- label that decodes to ASCII only is refused by UTS #46; Node accepts it"},
    {"http://a.\xD9\xA1\xD9\xA2.com/", fail, "Bidi rule: a label of Arabic digits cannot start a label; Node skips it"},
    {"http://1\xD7\x90.com/", fail, "Bidi rule: a right-to-left label cannot start with a digit; Node skips it"},
    {"sc://h/%2e%2e/..", "sc://h/", "a final \"..\" leaves an empty segment; Node drops it when the path was empty"},
};

// Node's URL class is a browser-grade implementation of the same parsing rules; every input
// of the corpus must come out the same, failures included.
TEST(UrlTest, AgreesWithNodeOnCorpus)
{
    if (std::system("node --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "node is not installed";
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const auto script = dir.path() / "run.js";
    const auto output = dir.path() / "out.json";
    std::ofstream(script) << node_script;
    const std::string corpus = std::string(KAVRA_TEST_SOURCE_DIR) + "/core/fixtures/url_corpus.json";
    const std::string command = "node '" + script.string() + "' '" + corpus + "' '" + output.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(output, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto expected = parse_json(text.str());
    ASSERT_TRUE(expected.has_value());

    auto cases = read_corpus();
    ASSERT_EQ(expected->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [input, base] = cases[i];
        const Json& want = (*expected)[i];
        auto url = parse_case(input, base);
        const std::string where = "input " + dump_compact(Json(input)) + (base ? " base " + *base : "");
        if (!base) {
            auto divergence = std::find_if(std::begin(node_divergences), std::end(node_divergences),
                                           [&input = input](const Divergence& d) { return input == d.input; });
            if (divergence != std::end(node_divergences)) {
                EXPECT_EQ(url ? url->href() : std::string(fail), divergence->href) << where << ": " << divergence->why;
                continue;
            }
        }
        if (want.is_null()) {
            EXPECT_FALSE(url.has_value()) << where << " gave " << url->href();
            continue;
        }
        if (!url) {
            ADD_FAILURE() << where << " failed (" << url.error().detail << "), node gives " << want[0];
            continue;
        }
        const Json got = Json::array({url->href(), url->origin_string(), url->scheme() + ":", url->username(),
                                      url->password(), url->hostname(),
                                      url->port() ? std::to_string(*url->port()) : std::string(), url->pathname(),
                                      url->search(), url->hash()});
        EXPECT_EQ(dump_compact(got), dump_compact(want)) << where;
    }
}

// Random bytes and mangled corpus entries must never crash the parser (the sanitizers watch),
// and whatever parses must survive a second parse unchanged.
TEST(UrlTest, SurvivesHostileInput)
{
    auto cases = read_corpus();
    ASSERT_FALSE(cases.empty());
    auto base = Url::parse("http://user:pw@example.org:8080/a/b/c?q#f");
    auto file_base = Url::parse("file:///C:/a/b");
    ASSERT_TRUE(base.has_value());
    ASSERT_TRUE(file_base.has_value());
    std::mt19937 rng(12345);
    const std::string alphabet = "/\\:@?#[]%.2eExX0179aAfF \t\x01\x7f\xc3\xbc\xff-+~|^";
    for (int round = 0; round < 20000; ++round) {
        std::string input;
        if (round % 2 == 0) {
            input = cases[rng() % cases.size()].first;
            const int edits = 1 + static_cast<int>(rng() % 6);
            for (int e = 0; e < edits; ++e) {
                const std::size_t at = input.empty() ? 0 : rng() % (input.size() + 1);
                switch (rng() % 3) {
                case 0:
                    input.insert(at, 1, alphabet[rng() % alphabet.size()]);
                    break;
                case 1:
                    if (at < input.size())
                        input.erase(at, 1);
                    break;
                default:
                    input.insert(at, 1, static_cast<char>(rng() & 0xFF));
                    break;
                }
            }
        } else {
            input.resize(rng() % 64);
            for (char& c : input)
                c = (rng() % 4 == 0) ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()];
            if (rng() % 2)
                input = (rng() % 2 ? "http://" : "sc://") + input;
        }
        const Url* bases[] = {nullptr, &*base, &*file_base};
        const Url* b = bases[rng() % 3];
        auto url = b ? Url::parse(input, *b) : Url::parse(input);
        if (!url)
            continue;
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again.has_value()) << dump_compact(Json(input)) << " -> " << url->href();
        ASSERT_EQ(again->href(), url->href()) << dump_compact(Json(input));
        url->set_pathname(input);
        url->append_query_pair(input, input);
        auto changed = Url::parse(url->href());
        ASSERT_TRUE(changed.has_value()) << url->href();
        ASSERT_EQ(changed->href(), url->href());
    }
}

std::string repeat(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(UrlTest, HandlesLargeInputs)
{
    struct Row {
        const char* name;
        std::string input;
        bool parses;
    };
    const Row rows[] = {
        {"many labels", "http://" + repeat("a.", 50000) + "com/", true},
        {"many labels needing IDNA", "http://" + repeat("\xC3\xBC.", 20000) + "de/", true},
        {"many dot segments", "file:///" + repeat("abc/", 20000) + repeat("../", 30000) + "x", true},
        {"long first segment then dot segments", "file:///" + std::string(50000, 'a') + repeat("/b/..", 20000), true},
        {"many at signs", "http://" + repeat("u@", 20000) + "h/", true},
        {"many brackets", "http://" + std::string(20000, '[') + "/", false},
        {"many percent signs", "http://h/" + std::string(50000, '%') + "?" + std::string(50000, '%'), true},
        {"huge IPv4 number", "http://" + std::string(10000, '9') + "/", false},
        {"long IPv6", "http://[" + repeat("1:", 10000) + "1]/", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto url = Url::parse(row.input);
        EXPECT_EQ(url.has_value(), row.parses);
        if (url) {
            auto again = Url::parse(url->href());
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->href(), url->href());
        }
    }
}

}  // namespace
}  // namespace kavra
