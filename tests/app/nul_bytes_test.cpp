// Texts with a NUL byte through the real dispatcher: the system would read each of them cut at
// the NUL and act on the part before it, so every command that hands such a text on refuses
// it with its own Russian text and does nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "core/store.hpp"
#include "support/fake_desktop.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(NulBytesTest, ADecodedNulInALinkOpensNothing)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    TempDir project;
    // Without the NUL each of these would be opened by the default program.
    write_file(project / "a.docx", "PK");
    const std::string root = project.path().string();
    const std::vector<std::string> hrefs = {
        "a.docx%00.png",
        "./a.docx%00.png",
        root + "/a.docx%00.png",
        "file://" + root + "/a.docx%00.png",
    };
    for (const std::string& href : hrefs) {
        SCOPED_TRACE(href);
        auto answer = desktop.invoke("open_link", {{"href", href}, {"cwd", root}});
        ASSERT_TRUE(answer.error.has_value()) << (answer.result ? answer.result->dump() : "");
        EXPECT_EQ(*answer.error, "в пути ссылки не может быть нулевого символа");
    }
    EXPECT_TRUE(desktop.opener->uris().empty());
    EXPECT_TRUE(desktop.opener->reveals().empty());
    // The same link without the NUL is opened.
    auto opened = desktop.invoke("open_link", {{"href", "a.docx"}, {"cwd", root}});
    EXPECT_TRUE(opened.result) << opened.error.value_or("");
    EXPECT_EQ(desktop.opener->uris().size(), 1u);
}

TEST(NulBytesTest, SettingsThatReachTheSystemAreNotStoredWithANul)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    TempDir project;
    const std::string folder = project.path().string() + "\0/sub"s;
    struct Row {
        const char* name;
        const char* command;
        Json args;
        std::string error;
        fs::path unwritten;  // the file a stored value would be in
    };
    const auto server = [](Json entry) { return Json{{"config", {{"mcpServers", {{"s", std::move(entry)}}}}}}; };
    const std::string server_error = "в настройках сервера «s» не может быть нулевого символа";
    Json task = {{"id", "t1"},        {"title", "Отчёт"},  {"prompt", "Собери отчёт"},
                 {"cwd", folder},     {"providerId", "p"}, {"model", "m"},
                 {"mode", "default"}, {"enabled", true},   {"schedule", {{"kind", "daily"}, {"time", "09:00"}}}};
    const std::vector<Row> rows = {
        {"server command", "mcp_save", server({{"command", "/bin/sleep\0x"s}, {"args", {"100"}}}), server_error,
         desktop.home() / "mcp.json"},
        {"server argument", "mcp_save", server({{"command", "/bin/sleep"}, {"args", {"100\0x"s}}}), server_error,
         desktop.home() / "mcp.json"},
        {"server environment", "mcp_save", server({{"command", "/bin/sleep"}, {"env", {{"A", "b\0c"s}}}}),
         server_error, desktop.home() / "mcp.json"},
        // A header value is refused by its own rule, NUL or not.
        {"server header", "mcp_save", server({{"url", "http://127.0.0.1:1/"}, {"headers", {{"A", "b\0c"s}}}}),
         "недопустимое значение HTTP-заголовка «A»", desktop.home() / "mcp.json"},
        {"automation folder", "automation_save", {{"task", task}}, "в папке проекта не может быть нулевого символа",
         desktop.home() / "automations.json"},
        {"bot folder", "telegram_update", {{"patch", {{"cwd", folder}}}}, "в папке проекта не может быть нулевого символа",
         desktop.home() / "telegram.json"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = fs::exists(row.unwritten) ? read_file(row.unwritten) : "(none)";
        auto answer = desktop.invoke(row.command, row.args);
        ASSERT_TRUE(answer.error.has_value()) << (answer.result ? answer.result->dump() : "");
        EXPECT_EQ(*answer.error, row.error);
        EXPECT_EQ(fs::exists(row.unwritten) ? read_file(row.unwritten) : "(none)", before);
    }
    // The same values without the NUL are stored.
    task["cwd"] = project.path().string();
    auto saved = desktop.invoke("automation_save", {{"task", task}});
    EXPECT_TRUE(saved.result) << saved.error.value_or("");
    auto updated = desktop.invoke("telegram_update", {{"patch", {{"cwd", project.path().string()}}}});
    EXPECT_TRUE(updated.result) << updated.error.value_or("");
}

// mcp.json edited by hand: the server would start the program named before the NUL (touching
// the marker), so its connect fails and nothing runs.
TEST(NulBytesTest, AStoredServerCommandWithANulStartsNothing)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    TempDir dir;
    const std::string marker = (dir / "marker").string();
    Json config = {{"mcpServers", {{"s", {{"command", "/usr/bin/touch\0x"s}, {"args", {marker}}}}}}};
    write_file(desktop.home() / "mcp.json", config.dump());
    // The list starts the connect and shows it connecting until it ends; the bound only ends a
    // broken run.
    Json server;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        auto listed = desktop.invoke("mcp_list");
        ASSERT_TRUE(listed.result && listed.result->size() == 1u) << listed.error.value_or("");
        server = listed.result->at(0);
    } while (server["state"] == "connecting" && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(server["state"], "error") << server.dump();
    EXPECT_NE(server["error"].dump().find("нулевой символ"), std::string::npos) << server.dump();
    EXPECT_FALSE(fs::exists(marker));
}

TEST(NulBytesTest, UndoRefusesAPathWithANulBeforeTouchingAnyFile)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    TempDir project;
    const fs::path kept = project / "a";
    write_file(kept, "data");
    // The hash matches "a", so a path read cut at the NUL would pass the check and be deleted.
    const Json steps = Json::array({{{"path", kept.string() + "\0b"s}, {"afterHash", sha256_hex("data")}, {"before", nullptr}}});
    auto answer = desktop.invoke("agent_undo", {{"steps", steps}});
    ASSERT_TRUE(answer.error.has_value()) << (answer.result ? answer.result->dump() : "");
    EXPECT_EQ(*answer.error, "в пути файла не может быть нулевого символа");
    EXPECT_EQ(read_file(kept), "data");
}

}  // namespace
}  // namespace kavra::test
