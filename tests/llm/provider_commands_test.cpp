/*
 * Runs the provider commands through an app harness and checks their answers together with the two
 * files in the harness home, one for the records and one for the keys. Commands go through the
 * fixture's invoke, which records the answer and the error, while save and store_keys register key
 * texts before those keys are stored. Some states cannot be produced by provider_save, such as
 * duplicate ids, keys without a record or broken JSON, so tests write them directly to the file or
 * through Credentials. Lookups with find_with_key call the Providers object itself and bypass
 * invoke.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "core/credentials.hpp"
#include "core/json.hpp"
#include "llm/key_hygiene.hpp"
#include "llm/providers.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::llm {
namespace {

namespace fs = std::filesystem;
using test::AppHarness;
using test::Outcome;
using test::read_file;
using test::write_file;

// Repeats the whole piece, not one byte, so a Cyrillic letter counts once: repeat("я", 80) gives
// 80 characters in 160 bytes. That lets the rows tell a limit in characters from a limit in bytes.
std::string repeat(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Starts from a record that provider_save accepts, so a row changes only the member it is about.
// An override replaces a whole top-level member or adds a new one; it cannot remove one, and a
// null override stores null. A row that needs a member to be absent has to write its JSON by hand.
Json provider_arg(Json overrides = Json::object())
{
    Json provider = {{"id", "p1"}, {"name", "Local"}, {"format", "openai"}, {"baseUrl", "https://h.test/v1"}};
    for (auto& [key, value] : overrides.items())
        provider[key] = value;
    return provider;
}

// Every answer of the test, and its standard error stream, is searched for the keys it stored.
class ProviderCommandsTest : public KeyHygieneTest {
protected:
    // Tests should call this and not the harness directly, because an answer that skips record is
    // not searched for keys.
    Outcome invoke(const std::string& command, Json args = Json::object())
    {
        auto outcome = harness_.invoke(command, std::move(args));
        record(outcome.result ? outcome.result->dump() : std::string());
        record(outcome.error.value_or(""));
        return outcome;
    }

    fs::path file() const { return harness_.home() / "providers.json"; }
    fs::path credentials_file() const { return harness_.home() / ".credentials.json"; }

    // The optional has three meaningful states: nullopt leaves apiKey out of the arguments,
    // Json(nullptr) sends an explicit null, and a string sends a key. Other JSON types pass
    // through unchanged.
    Outcome save(Json provider, std::optional<Json> api_key = std::nullopt)
    {
        Json args = {{"provider", std::move(provider)}};
        if (api_key) {
            // Only a string has text to watch. Registering it before the command runs means that
            // refused keys are watched too.
            if (api_key->is_string())
                watch(api_key->get<std::string>());
            args["apiKey"] = *api_key;
        }
        return invoke("provider_save", std::move(args));
    }
    // Uses EXPECT because a gtest ASSERT needs a void function. After a failed command the caller
    // gets a null Json, whose size is 0, so its own size checks decide whether to go on.
    Json list()
    {
        auto got = invoke("providers_list");
        EXPECT_TRUE(got.ok()) << got.error.value_or("");
        return got.result.value_or(Json());
    }
    // Reads the keys back through Credentials, so a test sees what the application would load and
    // does not depend on the layout of the credentials file.
    std::map<std::string, std::string> keys()
    {
        auto keys = harness_.app().state<Credentials>().provider_keys();
        EXPECT_TRUE(keys.has_value());
        return keys ? *keys : std::map<std::string, std::string>{};
    }
    // Stores keys past the checks of provider_save and replaces the whole provider map, so keys
    // not named in the call are gone afterwards. A failed ASSERT here leaves only this helper; the
    // calling test continues.
    void store_keys(std::map<std::string, std::string> keys)
    {
        auto& credentials = harness_.app().state<Credentials>();
        // The save takes this lock as proof of ownership, so it has to be acquired first and stay
        // in scope until the save returns.
        auto held = credentials.lock();
        // Has to run before the map is moved into secrets below.
        for (const auto& [id, key] : keys)
            watch(key);
        Secrets secrets;
        secrets.providers = std::move(keys);
        ASSERT_TRUE(credentials.save(secrets, held).has_value());
    }

    // gtest builds a new fixture for each test, so files do not carry over between tests, but the
    // rows of one table share this home.
    AppHarness harness_;
};

// The rows share one home, and the check for absent files after each row works only because no
// earlier row wrote anything. A row that is accepted would therefore make the rows after it fail
// as well.
TEST_F(ProviderCommandsTest, SaveChecksTheRecordAndARefusalWritesNothing)
{
    struct Row {
        const char* name;
        Json provider;
        // An empty value, written {} in the rows, sends no apiKey at all.
        std::optional<Json> api_key;
        const char* error;
    };
    // Limits are tested one step beyond the allowed value: 65 letters for an id, 81 characters for
    // a name, 4097 bytes for a key. The 81 letters "я" take 162 bytes, and the next test accepts
    // 80 of them in 160 bytes, so the name limit counts characters.
    const Row rows[] = {
        {"dot in id", provider_arg({{"id", "a.b"}}), {}, "недопустимый id провайдера"},
        {"cyrillic id", provider_arg({{"id", "ключ"}}), {}, "недопустимый id провайдера"},
        {"65-letter id", provider_arg({{"id", repeat("a", 65)}}), {}, "недопустимый id провайдера"},
        {"81-char name", provider_arg({{"name", repeat("я", 81)}}), {}, "название провайдера — от 1 до 80 символов"},
        {"empty name", provider_arg({{"name", ""}}), {}, "название провайдера — от 1 до 80 символов"},
        {"blank name", provider_arg({{"name", "   "}}), {}, "название провайдера — от 1 до 80 символов"},
        {"format with a blank inside", provider_arg({{"format", "open ai"}}), {}, "формат API — openai или anthropic"},
        {"ftp address", provider_arg({{"baseUrl", "ftp://h.test"}}), {},
         "адрес API должен начинаться с https:// или http://"},
        {"credentials in address", provider_arg({{"baseUrl", "https://u:p@h.test/v1"}}), {},
         "в адресе API не должно быть логина и пароля — ключ вводится отдельно"},
        {"no url", provider_arg({{"baseUrl", "no url"}}), {},
         "адрес API не похож на ссылку — нужен вид https://api.example.com/v1"},
        {"key with a space", provider_arg(), Json("a b"),
         "ключ API — латинские буквы, цифры и знаки, без пробелов и переводов строк"},
        {"key with a line feed", provider_arg(), Json("a\nb"),
         "ключ API — латинские буквы, цифры и знаки, без пробелов и переводов строк"},
        {"key of 4097 bytes", provider_arg(), Json(repeat("k", 4097)),
         "ключ API — латинские буквы, цифры и знаки, без пробелов и переводов строк"},
        // The first failing check wins.
        {"bad id and bad name", provider_arg({{"id", "a.b"}, {"name", ""}}), {}, "недопустимый id провайдера"},
        {"bad address and bad key", provider_arg({{"baseUrl", "no url"}}), Json("a b"),
         "адрес API не похож на ссылку — нужен вид https://api.example.com/v1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = save(row.provider, row.api_key);
        // The placeholder turns an unexpected success into a readable mismatch.
        EXPECT_EQ(got.error.value_or("(no error)"), row.error);
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_FALSE(fs::exists(credentials_file()));
    }
}

// Each row compares one member twice, in the answer and in the file, so a value cleaned only for
// display or only for storage would fail.
TEST_F(ProviderCommandsTest, SaveNormalisesWhatItStores)
{
    // Goes 500 beyond the cap of 2000 checked at the end. The ids are numbered from m0, so a last
    // id of m1999 shows that the first 2000 entries are kept in order.
    Json many_models = Json::array();
    for (int i = 0; i < 2500; ++i)
        many_models.push_back({{"id", "m" + std::to_string(i)}});
    struct Row {
        const char* name;
        Json provider;
        // Name of the top-level member to compare.
        const char* key;
        Json expected;
    };
    // In the models row " a " is trimmed to "a", which makes the second entry a duplicate, and the
    // first one with its name wins. The id of 201 letters and the blank id are dropped, not cut or
    // refused. The id of 200 letters stays, and its blank name becomes null.
    const Row rows[] = {
        {"name of 80 characters", provider_arg({{"name", repeat("я", 80)}}), "name", Json(repeat("я", 80))},
        {"format with blanks and capitals", provider_arg({{"format", " Anthropic"}}), "format", "anthropic"},
        {"address trimmed without trailing slash", provider_arg({{"baseUrl", " https://h.test/v1/ "}}), "baseUrl",
         "https://h.test/v1"},
        {"template cut to 64", provider_arg({{"template", repeat("т", 100)}}), "template", Json(repeat("т", 64))},
        {"blank key address", provider_arg({{"keyUrl", "  "}}), "keyUrl", nullptr},
        {"models absent", provider_arg(), "models", Json::array()},
        {"duplicate and overlong model ids",
         provider_arg({{"models", Json::array({{{"id", " a "}, {"name", "first"}},
                                               {{"id", "a"}, {"name", "second"}},
                                               {{"id", repeat("x", 201)}},
                                               {{"id", "   "}},
                                               {{"id", repeat("y", 200)}, {"name", "  "}}})}}),
         "models",
         Json::array({{{"id", "a"}, {"name", "first"}, {"reasoning", false}, {"vision", false}},
                      {{"id", repeat("y", 200)}, {"name", nullptr}, {"reasoning", false}, {"vision", false}}})},
    };
    // Every row saves under the id p1 and so replaces the record of the row before, which is why
    // index 0 of the file is the record just saved.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = save(row.provider);
        ASSERT_TRUE(got.ok()) << got.error.value_or("");
        EXPECT_EQ((*got.result)[row.key], row.expected);
        auto stored = parse_json(read_file(file()));
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ((*stored)[0][row.key], row.expected);
    }

    auto got = save(provider_arg({{"models", many_models}}));
    ASSERT_TRUE(got.ok()) << got.error.value_or("");
    // Refers into got.result, so got must stay alive and unchanged for the checks below.
    const Json& models = (*got.result)["models"];
    ASSERT_EQ(models.size(), 2000u);
    EXPECT_EQ(models.back()["id"], "m1999");
}

// Compares the file byte for byte, including the indentation, the member order and the final
// newline. The input leaves out template, enabled, keyUrl and most model members, so the text also
// fixes the defaults written for them.
TEST_F(ProviderCommandsTest, SaveWritesTheExactFileForm)
{
    auto got = save(parse_json(R"({"id":"p1","name":"Local","format":"openai","baseUrl":"http://127.0.0.1:8080/v1/",)"
                               R"("models":[{"id":"m"}]})")
                        .value());
    ASSERT_TRUE(got.ok()) << got.error.value_or("");
    EXPECT_EQ(read_file(file()), R"([
  {
    "id": "p1",
    "template": null,
    "name": "Local",
    "format": "openai",
    "baseUrl": "http://127.0.0.1:8080/v1",
    "enabled": true,
    "models": [
      {
        "id": "m",
        "name": null,
        "vision": false,
        "reasoning": false
      }
    ],
    "keyUrl": null
  }
]
)");
    // The answer is the stored record plus hasKey and keyHint, two members computed from the
    // credentials that do not appear in the file text above.
    EXPECT_EQ(*got.result, parse_json(R"({"id":"p1","template":null,"name":"Local","format":"openai",)"
                                      R"("baseUrl":"http://127.0.0.1:8080/v1","enabled":true,)"
                                      R"("models":[{"id":"m","name":null,"vision":false,"reasoning":false}],)"
                                      R"("keyUrl":null,"hasKey":false,"keyHint":null})")
                              .value());
}

// The comparison is on the raw answer text, where member order shows. The model is sent without
// vision, yet vision comes before reasoning in the answer, so the order follows the record and not
// the request.
TEST_F(ProviderCommandsTest, AnswersKeepTheRecordsFieldOrder)
{
    auto saved = save(provider_arg({{"models", Json::array({Json{{"id", "m"}, {"name", "M"}, {"reasoning", true}}})}}));
    ASSERT_TRUE(saved.ok()) << saved.error.value_or("");
    const std::string record = R"({"id":"p1","template":null,"name":"Local","format":"openai",)"
                               R"("baseUrl":"https://h.test/v1","enabled":true,)"
                               R"("models":[{"id":"m","name":"M","vision":false,"reasoning":true}],)"
                               R"("keyUrl":null,"hasKey":false,"keyHint":null})";
    EXPECT_EQ(saved.text, record);
    auto listed = invoke("providers_list");
    ASSERT_TRUE(listed.ok()) << listed.error.value_or("");
    // A listed record has exactly the text that its save answered, with no white space added
    // around the array.
    EXPECT_EQ(listed.text, "[" + record + "]");
}

// An id that is empty or only blanks asks for a new record with a generated id of 16 characters. A
// known id replaces its record without moving it.
TEST_F(ProviderCommandsTest, EmptyIdMakesANewRecordThatItsIdThenReplacesInPlace)
{
    ASSERT_TRUE(save(provider_arg({{"id", "first"}})).ok());
    auto created = save(provider_arg({{"id", "   "}, {"name", "New"}}));
    ASSERT_TRUE(created.ok()) << created.error.value_or("");
    const std::string id = (*created.result)["id"];
    EXPECT_EQ(id.size(), 16u);
    // This third record puts the renamed one in the middle. If a replacement were removed and
    // appended, it would show up at index 2.
    ASSERT_TRUE(save(provider_arg({{"id", ""}, {"name", "Other"}})).ok());

    auto replaced = save(provider_arg({{"id", id}, {"name", "Renamed"}}));
    ASSERT_TRUE(replaced.ok()) << replaced.error.value_or("");
    Json listed = list();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["id"], "first");
    EXPECT_EQ(listed[1]["id"], id);
    EXPECT_EQ(listed[1]["name"], "Renamed");
    EXPECT_EQ(listed[2]["name"], "Other");
    EXPECT_NE(listed[2]["id"], id);
}

// Follows one key through its cases: a text stores it after trimming, the same text or null leaves
// it alone, and a blank text removes it.
TEST_F(ProviderCommandsTest, ApiKeyIsKeptRemovedOrStoredAndAnUnchangedKeyIsNotRewritten)
{
    auto stored = save(provider_arg(), Json("  sk-1234567890 "));
    ASSERT_TRUE(stored.ok()) << stored.error.value_or("");
    EXPECT_EQ((*stored.result)["hasKey"], true);
    // The hint is an ellipsis and the last four characters, so "sk-1234567890" shows as "…7890".
    EXPECT_EQ((*stored.result)["keyHint"], "…7890");
    EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"p1", "sk-1234567890"}}));

    // The inode and the modification time are taken together because a rewrite can happen in two
    // ways: replacing the file changes the inode, writing in place changes the time.
    struct stat before {};
    ASSERT_EQ(::stat(credentials_file().c_str(), &before), 0);
    ASSERT_TRUE(save(provider_arg(), Json("sk-1234567890")).ok());
    // Null means that the key stays as it is, even though the record itself changes its name here.
    auto kept = save(provider_arg({{"name", "Renamed"}}), Json(nullptr));
    ASSERT_TRUE(kept.ok()) << kept.error.value_or("");
    EXPECT_EQ((*kept.result)["keyHint"], "…7890");
    struct stat after {};
    ASSERT_EQ(::stat(credentials_file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // A blank text differs from null: it deletes the stored key.
    auto removed = save(provider_arg(), Json("  "));
    ASSERT_TRUE(removed.ok()) << removed.error.value_or("");
    EXPECT_EQ((*removed.result)["hasKey"], false);
    EXPECT_EQ((*removed.result)["keyHint"], nullptr);
    EXPECT_TRUE(keys().empty());
}

// The tail appears only when the key is long enough. "абвгдежз" has eight characters and shows its
// last four, while "1234567" has seven and shows only the ellipsis, though hasKey is still true.
// Counting bytes would give a different tail for the Cyrillic key, which takes two bytes a letter.
TEST_F(ProviderCommandsTest, KeyHintsCountCharactersAndAnEmptyKeyIsNoKey)
{
    write_file(file(), providers_to_json({Provider{.id = "a", .name = "A", .format = "openai", .base_url = "https://h"},
                                          Provider{.id = "b", .name = "B", .format = "openai", .base_url = "https://h"},
                                          Provider{.id = "c", .name = "C", .format = "openai", .base_url = "https://h"}})
                       .dump());
    // These keys go in directly because provider_save would not store them all: its error text
    // asks for Latin letters, and a blank key means removal.
    store_keys({{"a", "абвгдежз"}, {"b", "1234567"}, {"c", ""}});
    Json listed = list();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["keyHint"], "…дежз");
    EXPECT_EQ(listed[1]["hasKey"], true);
    EXPECT_EQ(listed[1]["keyHint"], "…");
    EXPECT_EQ(listed[2]["hasKey"], false);
    EXPECT_EQ(listed[2]["keyHint"], nullptr);
}

// Any successful save also cleans the key store: keys whose id has no record are dropped, even
// when the save brings no key.
TEST_F(ProviderCommandsTest, SavePrunesKeysOfRecordsThatAreGone)
{
    ASSERT_TRUE(save(provider_arg({{"id", "keep"}}), Json("sk-keep")).ok());
    // Replaces the stored map, adding two ids that have no record. Only "keep" has one, from the
    // save above.
    store_keys({{"keep", "sk-keep"}, {"lost", "sk-lost"}, {"empty", ""}});
    ASSERT_TRUE(save(provider_arg({{"id", "keep"}})).ok());
    EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"keep", "sk-keep"}}));
}

// These failures happen while the arguments are being read, before the checks of the record's
// values. Calls go through invoke and not save, because save would always supply a provider
// member.
TEST_F(ProviderCommandsTest, ArgumentsOfTheWrongShapeFailWithTheShellsText)
{
    struct Row {
        const char* name;
        Json args;
        // A fragment that must occur in the error; the rest of the text is left open.
        const char* contains;
    };
    const Row rows[] = {
        {"no provider", Json::object(), "missing required key provider"},
        {"provider without name", Json{{"provider", {{"format", "openai"}, {"baseUrl", "https://h"}}}},
         "missing field `name` of struct Provider"},
        {"null enabled", Json{{"provider", provider_arg({{"enabled", nullptr}})}},
         "expected a boolean (`enabled` of struct Provider)"},
        {"model name of the wrong type", Json{{"provider", provider_arg({{"models", {{{"id", "m"}, {"name", 5}}}}})}},
         "(`name` of struct ProviderModel)"},
        {"key of the wrong type", Json{{"provider", provider_arg()}, {"apiKey", 5}}, "apiKey"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = invoke("provider_save", row.args);
        ASSERT_TRUE(got.error.has_value());
        EXPECT_NE(got.error->find(row.contains), std::string::npos) << *got.error;
    }
    EXPECT_FALSE(fs::exists(file()));
    // A view sent back as a record is accepted: its extra members are dropped.
    auto view = save(provider_arg({{"hasKey", true}, {"keyHint", "…"}, {"Name", "ignored"}}));
    ASSERT_TRUE(view.ok()) << view.error.value_or("");
    // The view members must not reach the file, since they are computed anew for each answer.
    EXPECT_EQ(read_file(file()).find("hasKey"), std::string::npos);
}

// A file with any unreadable part is moved aside as a whole, and the list starts empty. An unknown
// format is no such fault on load, although provider_save refuses it.
TEST_F(ProviderCommandsTest, LoadSetsBrokenFilesAsideAndKeepsUnknownFormats)
{
    // Has no id and a format that a save would reject, yet it loads. Rows that put text or a bad
    // entry next to it therefore fail because of that addition alone.
    const char* good_entry = R"({"name":"N","format":"gemini","baseUrl":"https://h"})";
    struct Row {
        const char* name;
        std::string text;
        // True when the file must be renamed to a providers.json.broken- name and the message must
        // be logged.
        bool set_aside;
        std::size_t listed;
    };
    const Row rows[] = {
        {"empty array", "[]", false, 0},
        {"white space around the array", "\n [] \n", false, 0},
        {"object", "{}", true, 0},
        {"number in array", "[1]", true, 0},
        {"entry without name", R"([{"format":"openai","baseUrl":"https://h"}])", true, 0},
        {"repeated key", R"([{"name":"N","name":"M","format":"openai","baseUrl":"https://h"}])", true, 0},
        {"null enabled", R"([{"name":"N","format":"openai","baseUrl":"https://h","enabled":null}])", true, 0},
        {"model without id", R"([{"name":"N","format":"openai","baseUrl":"https://h","models":[{}]}])", true, 0},
        {"trailing text", std::string("[") + good_entry + "] x", true, 0},
        {"one bad entry of two", std::string("[") + good_entry + ",{\"name\":1}]", true, 0},
        {"unknown format", std::string("[") + good_entry + "]", false, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Empties the home so that a file set aside by an earlier row is not counted for this one.
        fs::remove_all(harness_.home());
        fs::create_directories(harness_.home());
        write_file(file(), row.text);
        // Discards what was logged so far, so that the text taken after the list belongs to this
        // row only.
        take_stderr();
        Json listed = list();
        std::string log = take_stderr();
        EXPECT_EQ(listed.size(), row.listed);
        bool broken = false;
        for (const auto& entry : fs::directory_iterator(harness_.home()))
            broken = broken || entry.path().filename().string().starts_with("providers.json.broken-");
        EXPECT_EQ(broken, row.set_aside);
        // The broken file must be moved and not copied: its old path is free afterwards.
        EXPECT_EQ(fs::exists(file()), !row.set_aside);
        EXPECT_EQ(log.find("providers.json повреждён — отложен рядом, начат новый") != std::string::npos,
                  row.set_aside)
            << log;
    }
    // The unknown format lists unchanged, with the defaults of the absent members.
    Json listed = list();
    // This works on the file left by the last row, so the row with the unknown format has to stay
    // at the end of the table.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], parse_json(R"({"id":"","template":null,"name":"N","format":"gemini","baseUrl":"https://h",)"
                                    R"("enabled":true,"models":[],"keyUrl":null,"hasKey":false,"keyHint":null})")
                             .value());
}

// Loading fills in the same model defaults as saving does, here for a file that did not pass
// through provider_save.
TEST_F(ProviderCommandsTest, ModelWithOnlyAnIdLoadsWithDefaults)
{
    write_file(file(), R"([{"id":"p","name":"N","format":"openai","baseUrl":"https://h","models":[{"id":"m"}]}])");
    Json listed = list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["models"], parse_json(R"([{"id":"m","name":null,"vision":false,"reasoning":false}])").value());
}

// A path that exists but cannot be read is kept apart from broken content: the commands report an
// error and leave the path as it is. Only the list hides the failure from its caller, by logging
// it and answering an empty array.
TEST_F(ProviderCommandsTest, AFolderInPlaceOfTheFileIsAReadErrorAndNothingIsSetAside)
{
    fs::create_directories(file());
    const std::string prefix = "не удалось прочитать providers.json: ";
    for (const char* command : {"provider_save", "provider_delete"}) {
        SCOPED_TRACE(command);
        // Each command needs valid arguments of its own, otherwise it would fail on their shape
        // before reading the file.
        Json args = std::string(command) == "provider_save" ? Json{{"provider", provider_arg()}} : Json{{"id", "p1"}};
        auto got = invoke(command, args);
        ASSERT_TRUE(got.error.has_value());
        EXPECT_TRUE(got.error->starts_with(prefix)) << *got.error;
    }
    take_stderr();
    EXPECT_EQ(list(), Json::array());
    std::string log = take_stderr();
    EXPECT_TRUE(log.starts_with("провайдеры: " + prefix)) << log;
    auto found = harness_.app().state<Providers>().find_with_key("p1");
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(found.error().message.starts_with(prefix));
    EXPECT_TRUE(fs::is_directory(file()));
    // Neither command may touch the keys once the records are unreadable; pruning against an empty
    // list would delete all of them.
    EXPECT_FALSE(fs::exists(credentials_file()));
}

// A readable provider file is not enough. With unreadable keys hasKey would be unknown, so the
// list is empty and does not show records as having no key.
TEST_F(ProviderCommandsTest, ListAnswersEmptyWhenTheCredentialsCannotBeRead)
{
    ASSERT_TRUE(save(provider_arg()).ok());
    // A folder at this path makes the read fail without depending on file permissions.
    fs::create_directories(credentials_file());
    take_stderr();
    EXPECT_EQ(list(), Json::array());
    std::string log = take_stderr();
    EXPECT_TRUE(log.starts_with("провайдеры: не удалось прочитать .credentials.json: ")) << log;
    EXPECT_TRUE(log.ends_with("\n"));
}

// Deletion compares the id exactly, removes all records that carry it, and prunes keys in the same
// call. Deleting an id that has no record succeeds with a null result.
TEST_F(ProviderCommandsTest, DeleteMatchesExactlyRemovesEveryCopyAndPrunesKeys)
{
    // Written by hand because a save under an existing id replaces the record and so cannot create
    // the second "dup".
    write_file(file(), R"([{"id":"abc","name":"A","format":"openai","baseUrl":"https://h"},)"
                       R"({"id":"dup","name":"D1","format":"openai","baseUrl":"https://h"},)"
                       R"({"id":"dup","name":"D2","format":"openai","baseUrl":"https://h"}])");
    store_keys({{"abc", "sk-abc"}, {"dup", "sk-dup"}, {"stray", "sk-stray"}});

    // A second record of one id: saving replaces only the first, lookups find the first.
    auto found = harness_.app().state<Providers>().find_with_key("dup");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->provider.name, "D1");

    // An unknown id writes no providers.json, but its stray key still goes.
    const std::string before = read_file(file());
    // An unchanged inode shows that the file was not replaced, and the text comparison below
    // covers a change in place.
    struct stat file_before {};
    ASSERT_EQ(::stat(file().c_str(), &file_before), 0);
    auto unknown = invoke("provider_delete", Json{{"id", "stray"}});
    ASSERT_TRUE(unknown.ok()) << unknown.error.value_or("");
    EXPECT_EQ(*unknown.result, nullptr);
    struct stat file_after {};
    ASSERT_EQ(::stat(file().c_str(), &file_after), 0);
    EXPECT_EQ(file_after.st_ino, file_before.st_ino);
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"abc", "sk-abc"}, {"dup", "sk-dup"}}));

    // The leading blank is not trimmed, so nothing matches and all three records stay, while the
    // command still succeeds.
    ASSERT_TRUE(invoke("provider_delete", Json{{"id", " abc"}}).ok());
    EXPECT_EQ(list().size(), 3u);

    ASSERT_TRUE(invoke("provider_delete", Json{{"id", "dup"}}).ok());
    Json listed = list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "abc");
    EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"abc", "sk-abc"}}));

    auto missing = invoke("provider_delete", Json::object());
    ASSERT_TRUE(missing.error.has_value());
    EXPECT_NE(missing.error->find("missing required key id"), std::string::npos);
}

// A lookup neither trims nor folds case, and a wrong spelling gets the same error as a deleted
// provider. The enabled flag does not hide a record, so callers have to check it themselves.
TEST_F(ProviderCommandsTest, FindWithKeyMatchesBytesAndFindsDisabledProviders)
{
    ASSERT_TRUE(save(provider_arg({{"enabled", false}}), Json("sk-secret")).ok());
    auto& providers = harness_.app().state<Providers>();
    for (const char* id : {"P1", " p1", "p1 "}) {
        SCOPED_TRACE(id);
        auto found = providers.find_with_key(id);
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().message, "провайдер не найден — возможно, его удалили");
    }
    auto found = providers.find_with_key("p1");
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_FALSE(found->provider.enabled);
    EXPECT_EQ(found->api_key, "sk-secret");
}

// After the broken file is set aside, the save starts with no records. The old key then belongs to
// no record and is pruned, although the new provider came without a key.
TEST_F(ProviderCommandsTest, SaveAfterAQuarantineStartsANewFileAndDropsTheOldKeys)
{
    write_file(file(), "not json");
    store_keys({{"old", "sk-old"}});
    take_stderr();
    auto got = save(provider_arg());
    take_stderr();
    ASSERT_TRUE(got.ok()) << got.error.value_or("");
    EXPECT_EQ(list().size(), 1u);
    EXPECT_TRUE(keys().empty());
}

}  // namespace
}  // namespace kavra::llm
