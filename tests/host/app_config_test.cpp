#include "host/app_config.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/version_form.hpp"

namespace kavra::host {
namespace {

TEST(AppConfig, CarriesTheProgramsIdentity)
{
    AppConfig config = app_context();
    EXPECT_TRUE(test::is_dotted_version(config.version)) << config.version;
    // The per-user folders carry this name; earlier releases kept their data under it, so it
    // never changes.
    EXPECT_EQ(config.identifier, "app.kavra.desktop");
    EXPECT_EQ(config.url_schemes, std::vector<std::string>{"kavra"});
    EXPECT_EQ(config.updater_endpoint, "/desktop/latest.json");
}

TEST(AppConfig, UpdaterKeyIsAMinisignPublicKeyFileInOneLine)
{
    AppConfig config = app_context();
    ASSERT_EQ(config.updater_public_key.size(), 152u);
    std::string file(config.updater_public_key.size(), '\0');
    std::size_t length = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(),
                                config.updater_public_key.data(), config.updater_public_key.size(), nullptr, &length,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    file.resize(length);
    ASSERT_TRUE(file.starts_with("untrusted comment: minisign public key: "));
    auto line_end = file.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    std::string key_line = file.substr(line_end + 1);
    ASSERT_TRUE(key_line.ends_with("\n"));
    key_line.pop_back();
    // "Ed", an 8-byte key id and a 32-byte Ed25519 key: 42 bytes, 56 Base64 characters.
    EXPECT_EQ(key_line.size(), 56u);
    EXPECT_TRUE(key_line.starts_with("RW"));
}

TEST(AppConfig, PagePolicyKeepsSelfFirstAndAppendsHashesInOrder)
{
    const std::string_view hashes[] = {"'sha256-a'", "'sha256-b'", "'sha256-c'"};
    std::string text = csp_text(page_security_policy("https://kavra.app", hashes));
    EXPECT_NE(text.find("; script-src 'self' 'sha256-a' 'sha256-b' 'sha256-c'; "), std::string::npos);
    // The base policy has no hash, and no source names the old schemes.
    std::string base = csp_text(content_security_policy("https://kavra.app"));
    EXPECT_NE(base.find("; script-src 'self'; "), std::string::npos);
    EXPECT_NE(base.find("; connect-src kavra-ipc:; "), std::string::npos);
    EXPECT_EQ(base.find("asset.localhost"), std::string::npos);
    EXPECT_NE(base.find("img-src 'self' data: blob: https://kavra.app https://www.kavra.app "), std::string::npos);
}

}  // namespace
}  // namespace kavra::host
