/*
 * Pins down the exact user-facing texts built from provider and network failures, and which hosts
 * count as local. The body of a failed response goes through provider_error_text, which looks for
 * a detail and masks the key; status_text then turns status and detail into one sentence. Failures
 * below HTTP take the separate path through network_error_text. The table tests name the current
 * row with SCOPED_TRACE, so a failed comparison shows which case broke. Texts are compared whole,
 * so a change of wording, dash or ellipsis must be made here too.
 */
#include <gtest/gtest.h>

#include "core/url.hpp"
#include "llm/error_texts.hpp"
#include "llm/local_host.hpp"

namespace kavra::llm {
namespace {

TEST(StatusText, PhrasesByStatus)
{
    struct Row {
        int status;
        const char* phrase;
    };
    // Listed statuses win over the range: 504 has its own phrase although it lies within 500 to
    // 599. The rows 499, 500, 599 and 600 sit on both sides of that range's ends, and a status
    // with no phrase, such as 302, still gets a full sentence.
    const Row rows[] = {
        {400, "неверный запрос"},
        {401, "ключ не подошёл"},
        {402, "закончились средства на счёте"},
        {403, "нет доступа"},
        {404, "не найдено — проверьте адрес API и название модели"},
        {408, "провайдер не дождался ответа"},
        {413, "запрос слишком большой"},
        {429, "слишком много запросов или закончилась квота"},
        {504, "провайдер не дождался ответа"},
        {500, "сбой на стороне провайдера"},
        {503, "сбой на стороне провайдера"},
        {599, "сбой на стороне провайдера"},
        {600, "без пояснений"},
        {499, "без пояснений"},
        {302, "без пояснений"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        // With no detail the status alone picks the phrase.
        EXPECT_EQ(status_text(ProviderError{row.status, std::nullopt}),
                  "Провайдер ответил ошибкой " + std::to_string(row.status) + ": " + row.phrase);
    }
    // An empty body yields no detail, so the two functions chained together end at the phrase for
    // 404.
    EXPECT_EQ(status_text(provider_error_text(404, "", std::nullopt)),
              "Провайдер ответил ошибкой 404: не найдено — проверьте адрес API и название модели");
    // A detail takes the place of the phrase: "boom" appears instead of the text for 500.
    EXPECT_EQ(status_text(ProviderError{500, "boom"}), "Провайдер ответил ошибкой 500: boom");
}

TEST(ProviderErrorText, FindsTheDetail)
{
    struct Row {
        const char* name;
        std::string body;
        std::optional<std::string> key;
        std::optional<std::string> detail;
    };
    // The rows fix the order of the search. An error object is used even when its message is
    // empty, and is then shown as compact JSON; a null error lets message win, and message comes
    // before detail. A string error is joined to the message with ": " unless the message already
    // names it, while true or 404 as error gives way to the message. The key is trimmed before
    // masking, so " sk-test-123456\n" still matches. Text over 300 characters is cut: 310 letters
    // become 300 and an ellipsis.
    const Row rows[] = {
        {"key masked", R"({"error":{"message":"bad sk-test-123456"}})", " sk-test-123456\n", "bad ***"},
        {"5-byte key stays visible", R"({"error":{"message":"bad abcde"}})", "abcde", "bad abcde"},
        {"array stands for its first element", R"([{"message":"x"}])", std::nullopt, "x"},
        {"empty array", "[]", std::nullopt, std::nullopt},
        {"error object without message", R"({"error":{"code":7}})", std::nullopt, R"({"code":7})"},
        {"empty message falls back to error", R"({"error":{"message":""},"message":"m"})", std::nullopt, R"({"message":""})"},
        {"null error falls back to message", R"({"error":null,"message":"m","detail":"d"})", std::nullopt, "m"},
        {"detail member", R"({"detail":"  not\n\nfound "})", std::nullopt, "not found"},
        {"string error", R"({"error":"quota exceeded"})", std::nullopt, "quota exceeded"},
        // An error that only names its kind beside a message explaining it.
        {"error name and message", R"({"error":"Not Found","message":"model x not found"})", std::nullopt,
         "Not Found: model x not found"},
        {"message already naming the error", R"({"error":"SyntaxError","message":"SyntaxError: Unexpected token"})",
         std::nullopt, "SyntaxError: Unexpected token"},
        {"error name and detail", R"({"error":"Unprocessable Entity","detail":"field x"})", std::nullopt,
         "Unprocessable Entity: field x"},
        {"error flag and message", R"({"error":true,"message":"rate limited"})", std::nullopt, "rate limited"},
        {"error code and message", R"({"error":404,"message":"no such model"})", std::nullopt, "no such model"},
        {"error name and a blank message", R"({"error":"Not Found","message":" "})", std::nullopt, "Not Found"},
        {"key masked in the message", R"({"error":"Unauthorized","message":"key sk-test-123456 revoked"})",
         "sk-test-123456", "Unauthorized: key *** revoked"},
        {"JSON string body has no detail", R"("plain")", std::nullopt, std::nullopt},
        {"HTML page", "  <html><body>502</body></html>", std::nullopt, std::nullopt},
        {"plain text collapsed", "Bad   gateway\n", std::nullopt, "Bad gateway"},
        {"blank body", " \n ", std::nullopt, std::nullopt},
        {"long text cut", std::string(310, 'a'), std::nullopt, std::string(300, 'a') + "…"},
        {"deep nesting read as text", std::string(300, '[') + std::string(300, ']'), std::nullopt,
         std::string(300, '[') + "…"},
        {"key masked in plain text", "invalid key sk-test-123456", "sk-test-123456", "invalid key ***"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The status is 401 throughout, so only body and key vary. The details are compared as
        // optionals: no detail is not the same as an empty one.
        EXPECT_EQ(provider_error_text(401, row.body, row.key).detail, row.detail);
    }
}

TEST(ErrorMessageOf, ReadsErrorValues)
{
    EXPECT_EQ(error_message_of(Json(" text ")), "text");
    EXPECT_EQ(error_message_of(Json{{"message", "m"}, {"type", "t"}}), "m");
    // A message that is not a string is not converted; the whole object is shown as JSON instead.
    EXPECT_EQ(error_message_of(Json{{"message", 5}}), R"({"message":5})");
    // 301 is the shortest length that gets cut.
    EXPECT_EQ(error_message_of(Json(std::string(301, 'x'))), std::string(300, 'x') + "…");
}

TEST(TextHelpers, CountCharactersAndCase)
{
    // The limit counts characters, not bytes: "абвг" is 8 bytes in UTF-8 but 4 characters, so a
    // limit of 3 keeps "абв". Text exactly at the limit gets no ellipsis.
    EXPECT_EQ(truncate_chars("абвг", 3), "абв…");
    EXPECT_EQ(truncate_chars("абв", 3), "абв");
    EXPECT_EQ(truncate_chars("", 0), "");
    // Upper case can be longer than the original letter, so the first character can't simply be
    // overwritten in place.
    EXPECT_EQ(capitalize_first("ßx"), "SSx");
    EXPECT_EQ(capitalize_first("привет"), "Привет");
    EXPECT_EQ(capitalize_first(""), "");
    // The byte 0xff never occurs in valid UTF-8, and such text comes back unchanged. The literal
    // is split because "\xffa" would be read as one longer hex escape.
    EXPECT_EQ(capitalize_first("\xff" "a"), "\xff" "a");
    // Empty text counts as HTML too, which callers must expect.
    EXPECT_TRUE(looks_like_html(""));
    EXPECT_TRUE(looks_like_html(" \n<!doctype html>"));
    EXPECT_FALSE(looks_like_html("{\"a\":1}"));
}

// The parse result is dereferenced unchecked, so every address in the tables has to parse,
// including the mailto one.
Url error_url(const char* text)
{
    return *Url::parse(text);
}

TEST(NetworkErrorText, NamesHostAndCause)
{
    struct Row {
        const char* name;
        const char* url;
        TransportFailure failure;
        const char* expected;
    };
    // The first flag, a time-out, is decided before the second, a failed connection: {true, true,
    // "Timeout"} gives the time-out sentence without its cause. The hint to start the model
    // program needs both a failed connection and a local host. Port 443 is dropped for https,
    // while 1234 stays.
    const Row rows[] = {
        {"local connection failure", "http://127.0.0.1:1234/v1", {false, true, "Connection refused"},
         "нет связи с 127.0.0.1:1234 (Connection refused) — проверьте, что программа с моделями запущена"},
        {"public host, no hint", "https://api.example.com/v1", {false, true, "Could not resolve host"},
         "нет связи с api.example.com (Could not resolve host)"},
        {"default port left out", "https://h.test:443/x", {false, false, "SSL error"}, "ошибка связи с h.test: SSL error"},
        {"time-out", "http://127.0.0.1:1234", {true, false, ""}, "127.0.0.1:1234 не ответил вовремя"},
        {"connect time-out counts as a time-out", "http://localhost:11434", {true, true, "Timeout"}, "localhost:11434 не ответил вовремя"},
        {"IPv6 host in brackets", "http://[::1]:8080", {false, true, "Connection refused"},
         "нет связи с [::1]:8080 (Connection refused) — проверьте, что программа с моделями запущена"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(network_error_text(error_url(row.url), row.failure), row.expected);
    }
}

TEST(IsLocalHost, PrivateAndLoopbackAddresses)
{
    struct Row {
        const char* url;
        bool local;
    };
    const Row rows[] = {
        {"http://localhost:1", true},       {"http://LOCALHOST", true},          {"http://a.localhost", true},
        {"http://printer.local", true},     {"http://localhost.com", false},     {"http://10.1.2.3", true},
        {"http://127.8.0.1", true},         {"http://172.16.0.1", true},         {"http://172.31.255.255", true},
        {"http://172.32.0.1", false},       {"http://192.168.1.1", true},        {"http://169.254.1.1", true},
        {"http://8.8.8.8", false},          {"http://[::1]", true},              {"http://[fd00::1]", true},
        {"http://[fc00::1]", true},         {"http://[fe80::1]", true},          {"http://[febf::1]", true},
        {"http://[fec0::1]", false},        {"http://[::ffff:127.0.0.1]", false}, {"http://api.openai.com", false},
        {"mailto:x@localhost", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(is_local_host(error_url(row.url)), row.local);
    }
}

}  // namespace
}  // namespace kavra::llm
