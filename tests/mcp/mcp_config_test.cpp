/*
 * These tests pin how MCP server configuration travels from JSON text to parsed values and back to
 * disk. JSON is parsed first, then turned into servers keyed by name, with environment references
 * expanded on the way, or into an error whose message is compared with the exact Russian text.
 * Rewording a message in the parser therefore breaks rows here. Expansion depends on the process
 * environment, so a test that relies on a variable fixes it with a scoped value before parsing.
 */
#include <gtest/gtest.h>

#include "core/store.hpp"
#include "mcp/mcp_config.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kavra::mcp {
namespace {

// The outcome of parsing a whole file's value: the error text, or the kinds by server name.
std::string outcome(const std::string& text)
{
    auto json = parse_json(text);
    // None of the rows below expects this text, so a typo in a row's JSON shows up as a mismatch
    // instead of passing for a configuration error.
    if (!json)
        return "not JSON";
    auto servers = parse_mcp_config(*json);
    if (!servers)
        return servers.error().message;
    std::string out;
    // Servers come out in name order, so two valid entries give "a=stdio;b=stdio;" and an empty
    // map gives an empty string.
    for (const auto& [name, config] : *servers)
        out += name + "=" + std::string(kind_name(config.transport.kind)) + ";";
    return out;
}

TEST(McpConfig, ChecksFilesAndEntriesInOrder)
{
    struct Row {
        const char* name;
        const char* json;
        const char* expected;
    };
    // Several rows fix precedence rather than a single check. Without a usable type the kind is
    // inferred, and command beats url; a type of 5 is ignored in the same way. Null counts as
    // absent for args but is an error for env and headers. A timeout of 0 is reported as out of
    // range, while -5 and 1500.0 get the message about whole positive numbers. In the last row "b"
    // is written first and is also faulty, yet the error concerns "a", because entries are checked
    // by name.
    const Row rows[] = {
        {"empty server map", R"({"mcpServers":{}})", ""},
        {"empty bare map", "{}", ""},
        {"member beside mcpServers", R"({"mcpServers":{},"x":1})", "рядом с mcpServers других полей быть не должно"},
        {"root array", "[]", "конфиг MCP должен быть JSON-объектом"},
        {"servers not an object", R"({"mcpServers":[]})", "mcpServers должен быть JSON-объектом"},
        {"url only is http", R"({"a":{"url":"http://h"}})", "a=http;"},
        {"command wins over url", R"({"a":{"url":"http://h","command":"x"}})", "a=stdio;"},
        {"empty entry", R"({"a":{}})", "у stdio-сервера «a» нужна command"},
        {"type in capitals", R"({"a":{"type":"HTTP","url":"http://h"}})", "тип MCP-сервера «a» — stdio, http или sse"},
        {"type not a string", R"({"a":{"type":5,"command":"x"}})", "a=stdio;"},
        {"streamable alias", R"({"a":{"type":"streamableHttp","url":"https://h/mcp"}})", "a=http;"},
        {"sse", R"({"a":{"type":"sse","url":"https://h/sse"}})", "a=sse;"},
        {"args a string", R"({"a":{"command":"x","args":"x"}})", "args сервера «a» должен быть массивом строк"},
        {"args with a number", R"({"a":{"command":"x","args":["a",1]}})", "args сервера «a» — только строки"},
        {"args null", R"({"a":{"command":"x","args":null}})", "a=stdio;"},
        {"env null", R"({"a":{"command":"x","env":null}})", "env должен быть JSON-объектом"},
        {"env value a number", R"({"a":{"command":"x","env":{"K":1}}})", "env.K должен быть строкой"},
        {"timeout zero", R"({"a":{"command":"x","timeout":0}})", "timeout сервера «a» — от 1 до 3600000 миллисекунд"},
        {"timeout too long", R"({"a":{"command":"x","timeout":3600001}})", "timeout сервера «a» — от 1 до 3600000 миллисекунд"},
        {"timeout real", R"({"a":{"command":"x","timeout":1500.0}})", "timeout сервера «a» — миллисекунды, целое число больше нуля"},
        {"timeout negative", R"({"a":{"command":"x","timeout":-5}})", "timeout сервера «a» — миллисекунды, целое число больше нуля"},
        {"timeout string", R"({"a":{"command":"x","timeout":"60000"}})", "timeout сервера «a» — миллисекунды, целое число больше нуля"},
        {"timeout bounds", R"({"a":{"command":"x","timeout":3600000},"b":{"command":"x","timeout":1}})", "a=stdio;b=stdio;"},
        {"ftp url", R"({"a":{"url":"ftp://h"}})", "url MCP-сервера должен начинаться с https:// или http://"},
        {"not a url", R"({"a":{"url":"h h"}})", "url MCP-сервера не похож на ссылку"},
        {"url not a string", R"({"a":{"type":"http","url":5}})", "у HTTP/SSE-сервера нужен url"},
        {"user in url", R"({"a":{"url":"http://u:p@h"}})", "логин и пароль в url не поддерживаются — используйте headers"},
        {"user only in url", R"({"a":{"url":"http://u@h"}})", "логин и пароль в url не поддерживаются — используйте headers"},
        {"bad header name", R"({"a":{"url":"http://h","headers":{"X Y":"1"}}})", "недопустимое имя HTTP-заголовка «X Y»"},
        {"headers null", R"({"a":{"url":"http://h","headers":null}})", "headers должен быть JSON-объектом"},
        {"line break in header", R"({"a":{"url":"http://h","headers":{"X":"a\nb"}}})", "недопустимое значение HTTP-заголовка «X»"},
        {"tab in header", R"({"a":{"url":"http://h","headers":{"X":"a\tb"}}})", "a=http;"},
        {"blank name", R"({" ":{"command":"x"}})", "имя MCP-сервера не должно быть пустым или содержать управляющие символы"},
        {"control in name", "{\"a\\u0085\":{\"command\":\"x\"}}", "имя MCP-сервера не должно быть пустым или содержать управляющие символы"},
        {"entry not an object", R"({"a":1})", "конфиг «a» должен быть JSON-объектом"},
        {"first fault by name", R"({"b":{},"a":{"command":"x","args":"y"}})", "args сервера «a» должен быть массивом строк"},
    };
    for (const auto& row : rows) {
        // Names the row in a failure report; the non-fatal check then lets the remaining rows run.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(row.json), row.expected);
    }
}

TEST(McpConfig, KeepsValuesAndDefaults)
{
    // Must be in place before parsing, because references are expanded while the configuration is
    // parsed, not when a value is read.
    test::ScopedEnv a("KAVRA_MCP_A", "x");
    auto json = parse_json(R"({"mcpServers":{
        "s":{"command":"  run-${KAVRA_MCP_A}  ","args":["${KAVRA_MCP_A}"," b "],"env":{"K":"${KAVRA_MCP_A}"},
             "disabled":"yes","timeout":null,"extra":[1]},
        "h":{"url":"https://h/${KAVRA_MCP_A}","disabled":true,"timeout":1500,
             "headers":{"Authorization":"1","authorization":"2","X-T":"${KAVRA_MCP_A}"}}}})");
    ASSERT_TRUE(json);
    auto servers = parse_mcp_config(*json);
    ASSERT_TRUE(servers) << servers.error().message;
    const auto& s = servers->at("s");
    // The command is both expanded and trimmed, whereas arguments keep their outer spaces, as " b
    // " shows below.
    EXPECT_EQ(s.transport.command, "run-x");
    EXPECT_EQ(s.transport.args, (std::vector<std::string>{"x", " b "}));
    EXPECT_EQ(s.transport.env.at("K"), "x");
    // Only the JSON value true is shown to disable a server; the string "yes" reads as false and
    // raises no error.
    EXPECT_FALSE(s.disabled);
    // A null timeout is accepted and gives the default of one minute.
    EXPECT_EQ(s.timeout, std::chrono::milliseconds(60000));
    EXPECT_EQ(s.entry.at("command"), "  run-${KAVRA_MCP_A}  ");  // kept unexpanded
    // The entry keeps fields the parser has no use for, so writing the configuration back does not
    // drop them.
    EXPECT_TRUE(s.entry.contains("extra"));
    const auto& h = servers->at("h");
    EXPECT_EQ(h.transport.url->href(), "https://h/x");
    EXPECT_TRUE(h.disabled);
    EXPECT_EQ(h.timeout, std::chrono::milliseconds(1500));
    // Header names are lower-cased, so "Authorization" and "authorization" collapse into one key,
    // and the value "2" of the lower-case spelling remains.
    EXPECT_EQ(h.transport.headers, (std::map<std::string, std::string>{{"authorization", "2"}, {"x-t", "x"}}));
}

TEST(McpConfig, HeaderValueIsCheckedAfterExpansion)
{
    // The line break arrives only through the variable. The JSON text itself holds nothing
    // forbidden, so checking the header before expansion would let it through.
    test::ScopedEnv a("KAVRA_MCP_A", "x\n");
    auto json = parse_json(R"({"a":{"url":"http://h","headers":{"X":"${KAVRA_MCP_A}"}}})");
    auto servers = parse_mcp_config(*json);
    ASSERT_FALSE(servers);
    EXPECT_EQ(servers.error().message, "недопустимое значение HTTP-заголовка «X»");
}

TEST(McpConfig, ExpandsEnvironmentReferences)
{
    test::ScopedEnv a("KAVRA_MCP_A", "x");
    // Set but empty is treated like unset: a plain reference stays as written, and one with a
    // default takes the default.
    test::ScopedEnv e("KAVRA_MCP_E", "");
    test::ScopedEnv u("KAVRA_MCP_U", std::nullopt);
    test::ScopedEnv digit("9Z", std::nullopt);
    struct Row {
        const char* text;
        const char* expected;
    };
    // A reference that cannot be resolved is left untouched rather than replaced with nothing. The
    // default ends at the first closing brace and is not expanded again: in the row with a nested
    // reference, the default is "${KAVRA_MCP_A" and the leftover "}" follows it, which only looks
    // like an intact reference. An extra brace in the input therefore survives in the last row.
    const Row rows[] = {
        {"${KAVRA_MCP_A}", "x"},
        {"a${KAVRA_MCP_A}b${KAVRA_MCP_A}", "axbx"},
        {"${KAVRA_MCP_E}", "${KAVRA_MCP_E}"},
        {"${KAVRA_MCP_E:-d}", "d"},
        {"${KAVRA_MCP_U:-}", ""},
        {"${KAVRA_MCP_U}", "${KAVRA_MCP_U}"},
        {"${9Z:-z}", "z"},
        {"${KAVRA_MCP_A-B}", "${KAVRA_MCP_A-B}"},
        {"$KAVRA_MCP_A", "$KAVRA_MCP_A"},
        {"a${", "a${"},
        {"a${KAVRA_MCP_A", "a${KAVRA_MCP_A"},
        {"${}", "${}"},
        {"${KAVRA_MCP_U:-${KAVRA_MCP_A}}", "${KAVRA_MCP_A}"},
        {"${KAVRA_MCP_U:-${KAVRA_MCP_A}}}", "${KAVRA_MCP_A}}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(expand_env_vars(row.text), row.expected);
    }
}

TEST(McpConfig, BlankCommandAfterExpansionFailsButUnsetReferenceStays)
{
    test::ScopedEnv u("KAVRA_MCP_U", std::nullopt);
    // The empty default leaves only spaces, which trim to nothing, so the result is the same error
    // as for a missing command.
    EXPECT_EQ(outcome(R"({"a":{"command":"  ${KAVRA_MCP_U:-}  "}})"), "у stdio-сервера «a» нужна command");
    auto json = parse_json(R"({"a":{"command":"${KAVRA_MCP_U}"}})");
    auto servers = parse_mcp_config(*json);
    ASSERT_TRUE(servers);
    // With no default the reference stays as literal text, which is not blank, so parsing
    // succeeds.
    EXPECT_EQ(servers->at("a").transport.command, "${KAVRA_MCP_U}");
}

TEST(McpConfig, ReadsFiles)
{
    test::TempDir dir;
    const auto file = dir / "mcp.json";
    // A missing file counts as no servers, not as an error.
    EXPECT_TRUE(read_mcp_config_file(file)->empty());  // missing

    test::write_file(file, "\n  \n\t\n");
    // Whitespace alone is not valid JSON, yet it is also read as an empty configuration.
    EXPECT_TRUE(read_mcp_config_file(file)->empty());

    test::write_file(file, "{");
    auto broken = read_mcp_config_file(file);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message.starts_with("ошибка JSON в " + file.string() + ": ")) << broken.error().message;

    test::write_file(file, R"({"b":{},"a":{}})");
    auto faulty = read_mcp_config_file(file);
    ASSERT_FALSE(faulty);
    // The file path is put in front of the parser's own message. Both entries lack a command, and
    // "a" is reported although "b" comes first in the file.
    EXPECT_EQ(faulty.error().message, file.string() + ": у stdio-сервера «a» нужна command");

    // The last of two equal keys wins.
    test::write_file(file, R"({"a":{"command":"one"},"a":{"command":"two"}})");
    EXPECT_EQ(read_mcp_config_file(file)->at("a").transport.command, "two");

    const auto folder = dir / "folder.json";
    // A directory exists at the path but cannot be read as a file, which separates a read failure
    // from the missing file above.
    std::filesystem::create_directory(folder);
    auto unreadable = read_mcp_config_file(folder);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message.starts_with("не прочитать " + folder.string() + ": "))
        << unreadable.error().message;
}

TEST(McpConfig, BareMapIsRewrittenInTheServersShape)
{
    test::TempDir dir;
    const auto file = dir / "mcp.json";
    // The input has no mcpServers wrapper, has its keys out of order and carries an unknown field,
    // so one round trip covers all three.
    test::write_file(file, R"({"zeta":{"command":"z","args":["${HOME}"]},"alpha":{"url":"http://h","x":true}})");
    auto servers = read_mcp_config_file(file);
    ASSERT_TRUE(servers);
    ASSERT_TRUE(write_pretty_json(file, mcp_config_text(*servers)));
    // The output gains the wrapper, sorted keys, two-space indentation and a final newline.
    // "${HOME}" must come back unexpanded, otherwise saving would freeze one machine's value into
    // the file.
    EXPECT_EQ(test::read_file(file), "{\n"
                                     "  \"mcpServers\": {\n"
                                     "    \"alpha\": {\n"
                                     "      \"url\": \"http://h\",\n"
                                     "      \"x\": true\n"
                                     "    },\n"
                                     "    \"zeta\": {\n"
                                     "      \"args\": [\n"
                                     "        \"${HOME}\"\n"
                                     "      ],\n"
                                     "      \"command\": \"z\"\n"
                                     "    }\n"
                                     "  }\n"
                                     "}\n");
}

TEST(McpConfig, ChangedEnvironmentMakesConfigurationsUnequal)
{
    auto json = parse_json(R"({"command":"x","env":{"K":"${KAVRA_MCP_A}"}})");
    // Declared outside the block so that the first result outlives the variable's scope and can be
    // compared with one parsed under another value.
    std::optional<McpServerConfig> before;
    {
        test::ScopedEnv a("KAVRA_MCP_A", "1");
        before = *parse_server_config("a", *json);
        EXPECT_TRUE(McpServerConfig::eq(*before, *parse_server_config("a", *json)));
    }
    test::ScopedEnv a("KAVRA_MCP_A", "2");
    // The JSON is identical on both sides, so the difference comes from the expanded value, "1"
    // against "2".
    EXPECT_FALSE(McpServerConfig::eq(*before, *parse_server_config("a", *json)));
    auto other = *json;
    // Both sides are now parsed under the same environment, so this added field alone makes them
    // unequal: equality also covers parts of the entry that the parser does not interpret.
    other["unread"] = 1;
    EXPECT_FALSE(McpServerConfig::eq(*parse_server_config("a", *json), *parse_server_config("a", other)));
}

}  // namespace
}  // namespace kavra::mcp
