#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "llm/provider.hpp"
#include "llm/provider_checks.hpp"

namespace kavra::llm {
namespace {

TEST(ProviderChecksTest, ApiKeyCharsAllowTabsAndLettersButNoControlBytes)
{
    struct Row {
        const char* name;
        std::string key;
        bool ok;
    };
    const Row rows[] = {
        {"tab", "a\tb", true},
        {"cyrillic", "ключ", true},
        {"carriage return", "a\rb", false},
        {"line feed", "a\nb", false},
        {"delete", std::string("a\x7f"), false},
        {"nul", std::string("a\0b", 3), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto value = validate_api_key_chars(row.key);
        EXPECT_EQ(value.has_value(), row.ok);
        if (value) {
            EXPECT_TRUE(value->sensitive);
            EXPECT_EQ(value->text, row.key);
        } else {
            EXPECT_EQ(value.error().message, "ключ API содержит недопустимые символы");
        }
    }
}

TEST(ProviderChecksTest, ApiKeyIsVisibleAsciiUpTo4096Bytes)
{
    struct Row {
        const char* name;
        std::string key;
        bool ok;
    };
    const Row rows[] = {
        {"all visible ascii", "!~azAZ09-_.", true},
        {"4096 bytes", std::string(4096, 'k'), true},
        {"4097 bytes", std::string(4097, 'k'), false},
        {"empty", "", false},
        {"inner space", "a b", false},
        {"tab", "a\tb", false},
        {"non-ascii", "ключ", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto checked = validate_api_key(row.key);
        EXPECT_EQ(checked.has_value(), row.ok);
        if (!checked) {
            EXPECT_EQ(checked.error().message,
                      "ключ API — латинские буквы, цифры и знаки, без пробелов и переводов строк");
        }
    }
}

TEST(ProviderChecksTest, ApiUrlIsCheckedAndNormalised)
{
    struct Row {
        const char* name;
        const char* input;
        const char* href;  // or the error
        bool ok;
    };
    const Row rows[] = {
        {"trailing slashes and fragment", "  https://H.test/v1//#top ", "https://h.test/v1", true},
        {"root stays /", "https://h.test///", "https://h.test/", true},
        {"query kept", "http://127.0.0.1:8080/v1/?api-version=2", "http://127.0.0.1:8080/v1?api-version=2", true},
        {"default port dropped", "https://h.test:443/v1", "https://h.test/v1", true},
        {"no url", "no url", "адрес API не похож на ссылку — нужен вид https://api.example.com/v1", false},
        {"empty", "   ", "адрес API не похож на ссылку — нужен вид https://api.example.com/v1", false},
        {"ftp", "ftp://h.test", "адрес API должен начинаться с https:// или http://", false},
        {"file", "file:///etc/passwd", "адрес API должен начинаться с https:// или http://", false},
        {"user only", "https://u@h.test", "в адресе API не должно быть логина и пароля — ключ вводится отдельно",
         false},
        {"password only", "https://:p@h.test", "в адресе API не должно быть логина и пароля — ключ вводится отдельно",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto url = validate_api_url(ApiFormat::openai, row.input);
        ASSERT_EQ(url.has_value(), row.ok);
        EXPECT_EQ(url ? url->href() : url.error().message, row.href);
    }
}

TEST(ProviderChecksTest, FormatAndTextHelpers)
{
    EXPECT_EQ(parse_api_format(" OpenAI ").value_or(ApiFormat::anthropic), ApiFormat::openai);
    EXPECT_EQ(parse_api_format("ANTHROPIC").value_or(ApiFormat::openai), ApiFormat::anthropic);
    for (const char* refused : {"open ai", "", "gemini"}) {
        SCOPED_TRACE(refused);
        auto format = parse_api_format(refused);
        ASSERT_FALSE(format.has_value());
        EXPECT_EQ(format.error().message, "формат API — openai или anthropic");
    }

    EXPECT_EQ(trim_truncate_opt(std::string(" абв "), 2), "аб");
    // The cut is not trimmed again.
    EXPECT_EQ(trim_truncate_opt(std::string("a b"), 2), "a ");
    EXPECT_EQ(trim_truncate_opt(std::string(" \u3000 "), 5), std::nullopt);
    EXPECT_EQ(trim_truncate_opt(std::nullopt, 5), std::nullopt);
    EXPECT_EQ(trim_nonempty(std::string("\u00a0x\u00a0")), "x");
    EXPECT_EQ(trim_nonempty(std::string("  ")), std::nullopt);
}

TEST(ProviderChecksTest, KeyHintCountsCharacters)
{
    EXPECT_EQ(key_hint("абвгдежз"), "…дежз");
    EXPECT_EQ(key_hint("1234567"), "…");
    EXPECT_EQ(key_hint("k"), "…");
    EXPECT_EQ(key_hint("sk-1234567890"), "…7890");
    EXPECT_EQ(key_hint(""), std::nullopt);
}

}  // namespace
}  // namespace kavra::llm
