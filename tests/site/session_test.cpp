#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/credentials.hpp"
#include "site/session.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::site {
namespace {

TEST(SessionTest, RestoresOnlyTokensOfTwentyBytesOrMore)
{
    struct Row {
        const char* name;
        std::optional<std::string> token;  // none: no login stored
        std::optional<std::string> restored;
    };
    const Row rows[] = {
        {"19 bytes", std::string(19, 't'), std::nullopt},
        {"20 bytes", std::string(20, 't'), std::string(20, 't')},
        {"cyrillic, 20 bytes", std::string("тттттттттт"), std::string("тттттттттт")},
        {"no login", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir home;
        auto credentials = std::make_shared<Credentials>(home / ".credentials.json");
        if (row.token) {
            ASSERT_TRUE(credentials->set_login(KavraLogin{.token = *row.token, .user = nullptr}).has_value());
        }
        EXPECT_EQ(Session::restore(credentials)->token(), row.restored);
    }
}

TEST(SessionTest, UnreadableCredentialsMeanSignedOut)
{
    test::TempDir home;
    std::filesystem::create_directories(home / ".credentials.json");
    auto credentials = std::make_shared<Credentials>(home / ".credentials.json");
    EXPECT_EQ(Session::restore(credentials)->token(), std::nullopt);
}

TEST(SessionTest, SetupRegistersTheRestoredSession)
{
    const std::string token = "session-token-of-enough-bytes";
    test::AppHarness harness(test::AppHarness::Options{
        .before_start =
            [&](const std::filesystem::path& home) {
                Credentials credentials(home / ".credentials.json");
                ASSERT_TRUE(credentials.set_login(KavraLogin{.token = token, .user = nullptr}).has_value());
            },
    });
    EXPECT_EQ(harness.app().state<Session>().token(), token);
}

}  // namespace
}  // namespace kavra::site
