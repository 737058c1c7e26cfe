// Malformed arguments through the real dispatcher: paths with a NUL, integers out of their
// type, inputs too large to quote back, and names no sibling command knows.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "host/call.hpp"
#include "host/command_table.hpp"
#include "host/dispatcher.hpp"
#include "core/store.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The expected refusal depends on the argument's name alone, so every command in the table must
// give the same wording.
std::string nul_text(std::string_view key)
{
    return "аргумент " + std::string(key) + ": в пути не может быть нулевого символа";
}

TEST(MalformedArgsTest, APathWithANulIsRefusedBeforeTheCommandActsOnItsCutPrefix)
{
    AppHarness harness;
    TempDir dir;
    write_file(dir / "a.txt", "hello");
    const std::string file = (dir / "a.txt").string();
    const std::string folder = dir.path().string();
    struct Row {
        const char* command;
        Json args;
        // Name of the argument holding the NUL, which the error has to mention.
        const char* key;
    };
    // The s suffix keeps the bytes after the NUL, where a plain literal would end at it. For
    // example file + "\0.png"s reads as the existing a.txt to a C call, so a command without the
    // check would succeed on a.txt instead of failing. The folder rows work the same way with a
    // real directory as the prefix.
    const std::vector<Row> rows = {
        {"fs_read", {{"path", file + "\0.png"s}}, "path"},
        {"fs_list", {{"path", folder + "\0/elsewhere"s}}, "path"},
        {"fs_find", {{"root", folder + "\0/elsewhere"s}, {"query", "a"}}, "root"},
        {"fs_grep", {{"root", folder + "\0/elsewhere"s}, {"query", "a"}}, "root"},
        {"git_status", {{"root", folder + "\0/elsewhere"s}}, "root"},
        {"git_diff", {{"repo", folder}, {"path", "a.txt\0b"s}, {"staged", false}, {"untracked", false}}, "path"},
        {"hooks_project", {{"cwd", folder + "\0/elsewhere"s}}, "cwd"},
        {"mcp_project", {{"cwd", folder + "\0/elsewhere"s}}, "cwd"},
        {"local_attachment_from_path", {{"path", file + "\0.png"s}}, "path"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        auto outcome = harness.invoke(row.command, row.args);
        // On an unexpected success the answer is printed, which shows what the command did with
        // the cut path.
        ASSERT_TRUE(outcome.error.has_value()) << (outcome.result ? outcome.result->dump() : "");
        EXPECT_EQ(*outcome.error, nul_text(row.key));
    }
    // The same path without the NUL still works.
    auto read = harness.invoke("fs_read", {{"path", file}});
    EXPECT_TRUE(read.ok()) << read.error.value_or("");
}

// Crosses each integer argument with each bad value and expects one sentence that differs only in
// the argument, the command and the range of its type.
TEST(MalformedArgsTest, IntegerArgumentsAreReadStrictlyWithOneText)
{
    AppHarness harness;
    TempDir dir;
    write_file(dir / "a.txt", "hello");
    const std::string u64_range = "от 0 до 18446744073709551615";
    const std::string u32_range = "от 0 до 4294967295";
    const std::string u16_range = "от 0 до 65535";
    struct Target {
        const char* command;
        Json args;  // every other argument, valid
        const char* key;
        // Bounds quoted in the error; they follow the width of the integer the command reads, so
        // cols stops at 65535 while limit goes up to the 64-bit maximum.
        std::string range;
    };
    const std::vector<Target> targets = {
        {"fs_find", {{"root", dir.path().string()}, {"query", "a"}}, "limit", u64_range},
        {"git_log", {{"repo", dir.path().string()}}, "limit", u64_range},
        {"local_usage", Json::object(), "days", u32_range},
        {"term_resize", {{"id", 1}, {"rows", 24}}, "cols", u16_range},
        {"term_ack", {{"id", 1}}, "bytes", u64_range},
    };
    // The value 2.0 is refused although it is whole, since a JSON float is not taken for an
    // integer. 2^64 is one past the 64-bit maximum and fits no integer literal, so it is parsed
    // from text, where the JSON library falls back to a double.
    const std::vector<std::pair<const char*, Json>> bad = {
        {"fraction", Json(1.5)},
        {"integral float", Json(2.0)},
        {"negative", Json(-1)},
        {"huge float", Json(1e308)},
        {"2^64", Json::parse("18446744073709551616")},
        {"text", Json("5")},
        {"boolean", Json(true)},
    };
    for (const Target& target : targets) {
        for (const auto& [name, value] : bad) {
            SCOPED_TRACE(std::string(target.command) + " " + name);
            // A fresh copy for each value, so that the bad argument is the only thing wrong with
            // the call.
            Json args = target.args;
            args[target.key] = value;
            auto outcome = harness.invoke(target.command, args);
            ASSERT_TRUE(outcome.error.has_value()) << (outcome.result ? outcome.result->dump() : "");
            EXPECT_EQ(*outcome.error, "аргумент " + std::string(target.key) + " команды " + target.command
                                          + ": нужно целое число " + target.range);
        }
    }
    // Past u16 for the terminal size, and a value in range passes.
    auto wide = harness.invoke("term_resize", {{"id", 1}, {"rows", 24}, {"cols", 65536}});
    // 65536 is one past the u16 maximum. It is a proper integer, so only the range check can
    // refuse it; cutting it to 16 bits would give 0 columns.
    EXPECT_EQ(wide.error, "аргумент cols команды term_resize: нужно целое число " + u16_range);
    auto found = harness.invoke("fs_find", {{"root", dir.path().string()}, {"query", "a"}, {"limit", 1}});
    EXPECT_TRUE(found.ok()) << found.error.value_or("");
}

// Compares whole error texts, so commands that look up the same kind of name must agree on the
// wording, and a malformed name such as ../x gets a different answer from a missing one.
TEST(MalformedArgsTest, NamesNoSiblingKnowsAreRefusedAlike)
{
    AppHarness harness;
    struct Row {
        const char* command;
        Json args;
        std::string error;
    };
    // The 300-byte names are over the 252-byte limit, which is the same for a command and a skill.
    // The two mcp texts differ on purpose in the table: toggle and remove mention the user's
    // config, restart does not.
    const std::vector<Row> rows = {
        {"mcp_toggle", {{"name", "nope"}, {"enabled", true}}, "сервер «nope» не найден в пользовательском конфиге"},
        {"mcp_remove", {{"name", "nope"}}, "сервер «nope» не найден в пользовательском конфиге"},
        {"mcp_restart", {{"name", "nope"}}, "сервер «nope» не найден"},
        {"plugin_remove", {{"name", "nope"}}, "плагина «nope» нет"},
        {"plugin_toggle", {{"name", "nope"}, {"enabled", false}}, "плагина «nope» нет"},
        {"plugin_toggle", {{"name", "../x"}, {"enabled", true}}, "неверное имя плагина"},
        {"extension_create", {{"kind", "nope"}, {"name", "n"}}, "неизвестный вид «nope»"},
        {"extension_dir", {{"kind", "nope"}}, "неизвестный вид «nope»"},
        {"extension_create", {{"kind", "command"}, {"name", std::string(300, 'a')}}, "имя слишком длинное: не больше 252 байт"},
        {"extension_create", {{"kind", "skill"}, {"name", std::string(300, 'a')}}, "имя слишком длинное: не больше 252 байт"},
    };
    for (const Row& row : rows) {
        // The arguments are cut to 80 bytes in the trace, since some rows carry a 300-byte name.
        SCOPED_TRACE(std::string(row.command) + " " + row.args.dump().substr(0, 80));
        auto outcome = harness.invoke(row.command, row.args);
        // Compares an optional with a string, so a call that wrongly succeeds fails here too,
        // without a separate check.
        EXPECT_EQ(outcome.error, row.error);
    }
    // Nothing was written for the refused names.
    EXPECT_FALSE(fs::exists(harness.home() / "plugins.json"));
    // The too long command name must be refused before its parent folder is created.
    EXPECT_FALSE(fs::exists(harness.home() / "commands"));

    // A configured server restarts; a known kind still gives its folder.
    write_file(harness.home() / "mcp.json", R"({"mcpServers":{"mine":{"command":"true"}}})");
    // The configured program is the system's true, which exits at once, so this checks that the
    // name is found and the restart accepted, not that a server answers.
    auto restarted = harness.invoke("mcp_restart", {{"name", "mine"}});
    EXPECT_TRUE(restarted.ok()) << restarted.error.value_or("");
    auto folder = harness.invoke("extension_dir", {{"kind", "agent"}});
    ASSERT_TRUE(folder.ok()) << folder.error.value_or("");
    // The kind is singular and the folder plural: agent gives agents under the home folder.
    EXPECT_EQ(*folder.result, Json((harness.home() / "agents").string()));
}

// The text arguments the commands read, each sent huge to every command: an error may quote
// the start of an input, never all of it.
TEST(MalformedArgsTest, NoErrorQuotesAHugeInputWhole)
{
    const std::vector<std::string> keys = {
        "path",     "name",     "repo",    "id",        "chatId",      "cwd",    "text",   "providerId", "model",
        "root",     "kind",     "url",     "source",    "requestId",   "query",  "messageId", "fingerprint",
        "token",    "q",        "apiKey",  "title",     "target",      "msgId",  "mode",   "mime",       "method",
        "message",  "line",     "href",    "hash",      "fileId",      "editor", "action", "body",       "data",
    };
    // The Cyrillic letter takes two bytes in UTF-8, so the input has 65538 bytes, sixteen times
    // the 4096 allowed for an error. An error that quotes it whole cannot slip under the bound.
    const std::string huge = "ж" + std::string(64 * 1024, 'x');
    const std::set<std::string> skipped = {
        // They reach the service's site, which a test without network cannot answer quickly.
        "auth_status", "auth_logout", "api_events", "upload_files", "upload_data", "local_attachment_from_site",
        "telegram_set_token",
    };
    AppHarness harness;
    // Walks the command table itself, so a command added there is covered without touching this
    // test, as long as the harness has a handler for it and it is not in the skipped set.
    for (const auto& info : host::command_table()) {
        const std::string command(info.name);
        if (info.kind == host::CommandKind::reply || skipped.contains(command)
            || !harness.core().dispatcher().has_handler(command))
            continue;
        // Every argument huge at once, then each one huge among small ones.
        std::vector<Json> attempts;
        // With everything huge, a command may stop at the first argument it checks, so this
        // attempt alone would leave the later arguments untried.
        Json all = Json::object();
        for (const auto& key : keys)
            all[key] = huge;
        attempts.push_back(all);
        for (const auto& key : keys) {
            Json one = Json::object();
            // The other arguments are short but present, so that a command which wants several of
            // them can get past the missing ones and reach the huge one.
            for (const auto& other : keys)
                one[other] = "x";
            // These are sent as booleans, because a text in their place could be refused before
            // the huge argument is read.
            for (const char* flag : {"enabled", "enable", "staged", "untracked", "create", "all", "trust"})
                one[flag] = false;
            // Set after the filling loop, which has already put "x" under this same key.
            one[key] = huge;
            attempts.push_back(one);
        }
        // Attempt 0 is the one with all keys huge, and attempt i belongs to keys[i - 1]; the
        // failure message relies on this order. With 35 keys there are 36 attempts for each
        // command.
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            auto outcome = harness.invoke(command, attempts[i]);
            // A command may accept the input, and then nothing is measured; only refusals are
            // bounded here.
            if (outcome.error) {
                EXPECT_LT(outcome.error->size(), 4096u)
                    << command << " with " << (i == 0 ? "all" : keys[i - 1]) << ": " << outcome.error->substr(0, 200);
            }
        }
    }
}

// Whether `text` holds a Latin letter: a system text the user was shown in English.
bool has_latin_letter(std::string_view text)
{
    // Works byte by byte on UTF-8: the bytes of a Cyrillic letter are all above the ASCII range,
    // so they never match.
    return std::any_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// A failure of the system comes after a Russian sentence that names what failed, and in
// Russian words itself.
TEST(MalformedArgsTest, SystemFailuresAreToldInRussianAfterWhatFailed)
{
    AppHarness harness;
    TempDir dir;
    // A single name of 300 bytes is over the 255 that common Linux file systems allow, so opening
    // it fails in the system and not in a check of the arguments.
    const std::string long_name = (dir / std::string(300, 'a')).string();
    struct Row {
        const char* command;
        Json args;
        std::string error;
    };
    // The expected path goes through host::quoted_input as well, so the test does not fix how a
    // long input is shown, only the words around it.
    const std::vector<Row> rows = {
        {"fs_read", {{"path", long_name}}, "не удалось открыть " + host::quoted_input(long_name) + ": имя слишком длинное"},
        {"fs_list", {{"path", long_name}}, "не удалось открыть папку " + host::quoted_input(long_name) + ": имя слишком длинное"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        auto outcome = harness.invoke(row.command, row.args);
        EXPECT_EQ(outcome.error, row.error);
    }

    // A file stands where the extensions' folders belong.
    for (const char* folder : {"commands", "agents", "skills"})
        write_file(harness.home() / folder, "x");
    // Each row names the folder whose creation must fail. For a skill this is skills/n, since a
    // skill has a folder of its own, while a command fails at commands.
    struct Made {
        const char* command;
        Json args;
        fs::path folder;
    };
    const std::vector<Made> made = {
        {"extension_create", {{"kind", "command"}, {"name", "n"}}, harness.home() / "commands"},
        {"extension_create", {{"kind", "skill"}, {"name", "n"}}, harness.home() / "skills/n"},
        {"extension_dir", {{"kind", "agent"}}, harness.home() / "agents"},
    };
    for (const Made& row : made) {
        SCOPED_TRACE(std::string(row.command) + " " + row.args.dump());
        auto outcome = harness.invoke(row.command, row.args);
        ASSERT_TRUE(outcome.error.has_value());
        // The folder path may itself contain Latin letters, so it belongs to the head and only the
        // system's reason after it is searched.
        const std::string head = "не удалось создать папку " + row.folder.string() + ": ";
        // Has to stop the test on a mismatch, because substr below throws when the error is
        // shorter than the head.
        ASSERT_TRUE(outcome.error->starts_with(head)) << *outcome.error;
        EXPECT_FALSE(has_latin_letter(outcome.error->substr(head.size()))) << *outcome.error;
    }
}

// The string leaves of `value` as JSON pointers, each with the value it holds.
void string_leaves(const Json& value, const Json::json_pointer& at, std::vector<Json::json_pointer>& out)
{
    // Descends through objects and arrays and extends the pointer at each step, so {"a": ["b", 1]}
    // yields only /a/0. Object keys, numbers, booleans and nulls are left out, and a bare string
    // yields the pointer it was called with.
    if (value.is_string()) {
        out.push_back(at);
    } else if (value.is_object()) {
        for (const auto& [key, item] : value.items())
            string_leaves(item, at / key, out);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            string_leaves(value[i], at / i, out);
    }
}

// The commands whose arguments hold objects and arrays, each with arguments of the shape it
// reads: every string inside is sent as 5 MB in turn, and no answer may carry it back whole.
TEST(MalformedArgsTest, NoAnswerCarriesAHugeNestedInputBack)
{
    // A little over 5 MB, far above the 4096 bytes allowed below, so even one copy of it in an
    // answer is noticed.
    const std::string huge = "ж" + std::string(5 * 1024 * 1024, 'x');
    const Json task = {{"id", "t1"},         {"title", "Отчёт"},    {"prompt", "Собери"},  {"cwd", ""},
                       {"providerId", "p"},  {"model", "m"},        {"mode", "default"},   {"enabled", false},
                       {"schedule", {{"kind", "daily"}, {"time", "09:00"}}}};
    // The three schedule kinds hold different fields, so each needs its own row: daily has a time,
    // once has a date in at, and weekly adds a list of days.
    Json once = task;
    once["schedule"] = {{"kind", "once"}, {"at", "2030-01-01T09:00"}};
    Json weekly = task;
    weekly["schedule"] = {{"kind", "weekly"}, {"days", {1}}, {"time", "09:00"}};
    struct Row {
        const char* command;
        Json args;
    };
    // In these nested braces the JSON library makes an object of a list whose items are all pairs
    // starting with a string, and an array otherwise. So {{"K", "v"}} is an object and {"a", "b"}
    // an array, and adding or dropping a brace changes the shape sent.
    const std::vector<Row> rows = {
        {"agent_undo", {{"steps", {{{"path", "/nonexistent/a"}, {"afterHash", "h"}, {"before", "b"}}}}}},
        {"automation_save", {{"task", task}}},
        {"automation_save", {{"task", once}}},
        {"automation_save", {{"task", weekly}}},
        {"mcp_save",
         {{"config",
           {{"mcpServers",
             {{"s", {{"command", "c"}, {"args", {"a"}}, {"env", {{"K", "v"}}}}},
              {"h", {{"url", "http://127.0.0.1:1/"}, {"headers", {{"K", "v"}}}}}}}}}}},
        {"telegram_update", {{"patch", {{"model", "p:m"}, {"cwd", "/nonexistent"}, {"mode", "default"}, {"detail", "steps"}}}}},
        {"settings_set", {{"patch", {{"model", "p:m"}, {"theme", "dark"}, {"language", "ru"}}}}},
        {"agent_reply", {{"chatId", "c"}, {"id", "q"}, {"reply", {{"decision", "allow"}, {"note", "n"}, {"answers", {{"a", "b"}}}}}}},
        {"memory_save_note", {{"note", {{"id", "n"}, {"type", "user"}, {"title", "t"}, {"description", "d"}, {"text", "x"}}}}},
        {"provider_save", {{"provider", {{"id", "p"}, {"name", "n"}, {"format", "openai"}, {"baseUrl", "http://127.0.0.1:1/v1"}}}, {"apiKey", "k"}}},
        {"llm_chat", {{"requestId", "r"}, {"providerId", "none"}, {"model", "m"},
                      {"messages", {{{"role", "user"}, {"content", "x"}}}}, {"options", {{"system", "s"}}},
                      {"onEvent", AppHarness::channel("ch")}}},
        {"git_files", {{"repo", "/nonexistent"}, {"action", "stage"}, {"paths", {"a"}}, {"untracked", {"b"}}}},
        {"import_apply", {{"ids", {"a", "b"}}}},
    };
    // What these answer with is what the user saved, which may be that long by right: their
    // results are not measured, their errors are.
    const std::set<std::string> echoing = {
        // The saved task, its prompt and title as written.
        "automation_save",
        // The saved note and settings, as the screen shows them back.
        "memory_save_note", "settings_set",
        // The bot's settings as stored (its model and folder among them), for the settings page.
        "telegram_update",
    };
    // One harness serves all rows, so whatever an accepted call saves is still there for the calls
    // after it.
    AppHarness harness;
    for (const Row& row : rows) {
        // An unknown name is a failure here and not a skip: after a renaming the row would
        // otherwise test nothing and still pass. The remaining rows run all the same.
        if (!harness.core().dispatcher().has_handler(row.command)) {
            ADD_FAILURE() << row.command << " is not a command";
            continue;
        }
        std::vector<Json::json_pointer> leaves;
        // The daily task, for example, gives nine leaves: seven texts at its top level and the
        // schedule's kind and time. Its enabled flag is a boolean and is not replaced.
        string_leaves(row.args, Json::json_pointer(), leaves);
        for (const auto& leaf : leaves) {
            SCOPED_TRACE(std::string(row.command) + " " + leaf.to_string());
            Json args = row.args;
            // Replaces the one string the pointer leads to and leaves the rest of the shape valid,
            // so the command can read as far as that field.
            args[leaf] = huge;
            auto outcome = harness.invoke(row.command, args);
            // Errors are measured for the echoing commands as well; only their results are exempt.
            if (outcome.error)
                EXPECT_LT(outcome.error->size(), 4096u) << outcome.error->substr(0, 200);
            else if (outcome.result && !echoing.contains(row.command))
                EXPECT_LT(outcome.result->dump().size(), 4096u) << outcome.result->dump().substr(0, 200);
        }
    }
}

}  // namespace
}  // namespace kavra::test
