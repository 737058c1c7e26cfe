/*
 * Tests how versions are parsed and ordered, and how a JSON release description is judged against
 * the running version. The last test keeps three outcomes of read_release apart: an error with a
 * fixed message, a success holding no release because the offered version isn't newer, and a
 * success holding the version and notes.
 */
#include "site/update/release.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavra::site::update {
namespace {

TEST(SemVerTest, PrecedenceFollowsTheStandardOrder)
{
    // Numbers compare as numbers, so beta.2 comes before beta.11 and 0.2.0 before 0.10.0. A
    // numeric part ranks below a word (alpha.1 before alpha.beta), a shorter list before its
    // extension (alpha before alpha.1), and a pre-release before its release.
    const std::vector<std::string> ascending = {
        "0.1.5",         "0.1.39-rc.1", "0.1.39",       "0.2.0-alpha",  "0.2.0-alpha.1", "0.2.0-alpha.beta",
        "0.2.0-beta",    "0.2.0-beta.2", "0.2.0-beta.11", "0.2.0-rc.1", "0.2.0",         "0.10.0",
        "1.0.0+build.7",
    };
    // Writing the bound as i + 1 keeps the pair inside the list: 13 entries give 12 pairs.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
        const auto lower = parse_semver(ascending[i]);
        const auto higher = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(lower && higher);
        EXPECT_EQ(compare_semver(*lower, *higher), std::strong_ordering::less);
        EXPECT_EQ(compare_semver(*higher, *lower), std::strong_ordering::greater);
    }
    // Build metadata has no part in precedence, so different texts can compare equal.
    EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), std::strong_ordering::equal);
}

TEST(SemVerTest, RefusesWhatIsNotAVersion)
{
    // Besides missing or extra parts, the list holds leading zeros (01.0.0, 1.0.0-01), empty
    // identifiers (a..b) and a major number of twenty digits, which is too big for 64 bits and
    // must be refused, not wrapped.
    for (const char* text : {"x", "", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.0+",
                             "1.0.0-ä", "v1.0.0", " 1.0.0", "99999999999999999999.0.0", "1.-1.0"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_semver(text).has_value());
    }
}

TEST(ReleaseTest, DescriptionsAreReadAgainstTheRunningVersion)
{
    const std::string package = R"({"url":"https://example.com/kavra","signature":"c2ln"})";
    // Error rows stop after the message and leave version and notes at their defaults, which
    // aren't looked at for them.
    struct Case {
        const char* name;
        std::string body;
        bool loopback_http = false;
        std::string error;              // empty: read
        std::string version;            // empty with no error: no release
        std::optional<std::string> notes;
    };
    // The rows that aren't newer have empty platforms and still expect no error, so the version
    // has to be judged before a missing package counts. The http row turns the switch on with an
    // outside host: it must open loopback addresses only.
    const std::vector<Case> cases = {
        {"newer", R"({"version":"0.2.0","notes":"Новое","platforms":{"linux-x86_64":)" + package + "}}", false, "",
         "0.2.0", "Новое"},
        {"notes null, unknown keys", R"({"version":"0.2.0","notes":null,"pub_date":"x","platforms":{"linux-x86_64":)"
                                         + package + "}}",
         false, "", "0.2.0", std::nullopt},
        {"pre-release of a newer one", R"({"version":"0.2.0-rc.1","platforms":{"linux-x86_64":)" + package + "}}",
         false, "", "0.2.0-rc.1", std::nullopt},
        {"the same", R"({"version":"0.1.39","platforms":{}})", false, "", "", std::nullopt},
        {"its pre-release", R"({"version":"0.1.39-rc.1","platforms":{}})", false, "", "", std::nullopt},
        {"older", R"({"version":"0.1.5","platforms":{}})", false, "", "", std::nullopt},
        {"not semver", R"({"version":"x","platforms":{}})", false, "в описании обновления неверная версия «x»"},
        {"not JSON", "<html>", false, "описание обновления не читается: это не JSON"},
        {"no version", R"({"platforms":{}})", false, "описание обновления не читается: нет версии (поле «version»)"},
        {"no entry", R"({"version":"0.2.0","platforms":{"windows-x86_64":)" + package + "}}", false,
         "в описании обновления нет пакета для linux-x86_64"},
        {"entry without signature", R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://e/p"}}})",
         false, "описание обновления не читается: у пакета для linux-x86_64 нет ссылки или подписи"},
        {"http", R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"http://example.invalid/p","signature":"s"}}})",
         true, "ссылка на пакет обновления не по https"},
        {"loopback http without the test switch",
         R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"http://127.0.0.1:9/p","signature":"s"}}})", false,
         "ссылка на пакет обновления не по https"},
        {"loopback http in a test build",
         R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"http://127.0.0.1:9/p","signature":"s"}}})", true,
         "", "0.2.0"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto read = read_release(row.body, "0.1.39", "linux-x86_64", row.loopback_http);
        if (!row.error.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, row.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        if (row.version.empty()) {
            EXPECT_FALSE(read->has_value());
            continue;
        }
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ((*read)->version, row.version);
        // Compares optionals, so absent notes and empty notes would differ.
        EXPECT_EQ((*read)->notes, row.notes);
    }
}

}  // namespace
}  // namespace kavra::site::update
