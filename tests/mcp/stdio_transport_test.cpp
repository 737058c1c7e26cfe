/*
 * Checks MCP servers run as child processes that talk over stdin and stdout, from finding the
 * program to calling tools and stopping it. The fixture's tests take a server from a registry,
 * connect it and send requests through the transport they get back. Those that need the reference
 * server skip themselves when it is not installed; the others work with a missing command,
 * temporary files or plain strings. Coroutines run on the fixture's io_context, one task at a
 * time.
 */
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <signal.h>

#include "mcp/mcp_manager.hpp"
#include "mcp/stdio_transport.hpp"
#include "mcp/mcp_test_support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kavra::mcp {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

McpServerConfig server_config(const std::string& name, const Json& entry)
{
    auto config = parse_server_config(name, entry);
    EXPECT_TRUE(config) << config.error().message;
    return *config;
}

// Starts the server's script through node, which therefore has to be on the PATH.
Json everything_entry()
{
    return Json{{"command", "node"}, {"args", {test::everything_server().string(), "stdio"}}};
}

std::vector<std::string> tool_names(const std::vector<McpTool>& tools)
{
    std::vector<std::string> names;
    for (const auto& tool : tools)
        names.push_back(tool.name);
    return names;
}

// The text parts of a tools/call result, joined by "|".
std::string text_of(const Json& result)
{
    std::string out;
    // A part without text is shown by its type in angle brackets, so a text, an image and a text
    // give "a|<image>|b". The order of the parts is kept.
    for (const auto& part : result.at("content"))
        out += (out.empty() ? "" : "|") + part.value("text", "<" + part.value("type", "") + ">");
    return out;
}

class EverythingServer : public ::testing::Test {
protected:
    asio::io_context io;
    // The folder does not exist because nothing is meant to come from it: each test passes its
    // server entry in directly.
    std::shared_ptr<McpManager> registry = std::make_shared<McpManager>("/nonexistent", "0.1.39");

    // T may be void, as for close(): the call then picks the plain overload of run_task, and
    // returning its void result is allowed.
    template<typename T>
    T run(asio::awaitable<T> task)
    {
        return test::run_task(io, std::move(task));
    }

    // Runs even when an ASSERT or a skip has left the test early, so a started server is stopped
    // in those cases too. A test may already have called stop_all itself.
    void TearDown() override { registry->stop_all(); }
};

TEST_F(EverythingServer, ConnectsListsAndCallsTools)
{
    KAVRA_NEED_EVERYTHING_SERVER();
    auto server = run(registry->server(server_config("everything", everything_entry())));
    auto connected = run(server->connect("0.1.39"));
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_EQ(server->status(), "connected");
    auto names = tool_names(connected->tools);
    // Has to be an ASSERT: the lines below read the first element of both lists. The names keep
    // the order of the tools, so names[0] and tools[0] are the same tool.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "echo");
    EXPECT_NE(std::find(names.begin(), names.end(), "get-sum"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "get-tiny-image"), names.end());
    EXPECT_TRUE(connected->tools[0].read_only);

    auto echo = run(connected->transport->request(
        "tools/call", Json{{"name", "echo"}, {"arguments", {{"message", "привет"}}}}, milliseconds(10000)));
    ASSERT_TRUE(echo) << echo.error().message;
    EXPECT_EQ(text_of(*echo), "Echo: привет");

    auto image = run(connected->transport->request(
        "tools/call", Json{{"name", "get-tiny-image"}, {"arguments", Json::object()}}, milliseconds(10000)));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(text_of(*image), "Here's the image you requested:|<image>|The image above is the MCP logo.");

    // A second connect reuses the live connection.
    auto again = run(server->connect("0.1.39"));
    ASSERT_TRUE(again);
    // Comparing the pointers shows that no second process was started for a new transport.
    EXPECT_EQ(again->transport, connected->transport);
}

TEST_F(EverythingServer, ExpandsEnvironmentAndFindsTheProgramInTheConfiguredPath)
{
    KAVRA_NEED_EVERYTHING_SERVER();
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    // The peer's own launcher, found through a PATH that only the configuration names; node
    // itself is found through the rest of it.
    const std::string path = test::peer_bin_folder().string() + ":" + std::getenv("PATH");
    auto entry = Json{{"command", "mcp-server-everything"},
                      {"args", {"stdio"}},
                      {"env", {{"KAVRA_T", "${HOME}/x"}, {"PATH", path}}}};
    auto server = run(registry->server(server_config("everything", entry)));
    auto connected = run(server->connect("0.1.39"));
    ASSERT_TRUE(connected) << connected.error().message;
    auto env = run(connected->transport->request("tools/call", Json{{"name", "get-env"}, {"arguments", Json::object()}},
                                                 milliseconds(10000)));
    ASSERT_TRUE(env) << env.error().message;
    const std::string shown = text_of(*env);
    // The value must arrive expanded: with HOME set to /home/u, the server sees /home/u/x and not
    // the text "${HOME}/x".
    EXPECT_NE(shown.find(std::string(home) + "/x"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"HOME\""), std::string::npos) << "inherited variables stay";
}

TEST_F(EverythingServer, MissingProgramFailsNamingTheCommand)
{
    // Needs no reference server, since the command is meant not to exist.
    auto server = run(registry->server(server_config("x", Json{{"command", "no-such-mcp"}})));
    auto connected = run(server->connect("0.1.39"));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message,
              "не запустить MCP-сервер «x»: команда «no-such-mcp» не найдена — установите её или укажите полный путь");
    EXPECT_EQ(server->status(), "error");
    EXPECT_EQ(server->error(), connected.error().message);
    EXPECT_EQ(registry->find("x"), server) << "a failed connect keeps the entry";
}

TEST_F(EverythingServer, KilledServerFailsLaterRequests)
{
    KAVRA_NEED_EVERYTHING_SERVER();
    auto server = run(registry->server(server_config("everything", everything_entry())));
    auto connected = run(server->connect("0.1.39"));
    ASSERT_TRUE(connected) << connected.error().message;
    // Stops the process behind the transport's back: the test still holds `connected`, so the next
    // request goes to a transport whose server is gone. It must fail instead of waiting for an
    // answer.
    registry->stop_all();
    auto echo = run(connected->transport->request(
        "tools/call", Json{{"name", "echo"}, {"arguments", {{"message", "x"}}}}, milliseconds(10000)));
    ASSERT_FALSE(echo);
    // Which text comes depends on whether the reader saw the end before the write was tried.
    EXPECT_TRUE(echo.error().message == "MCP-процесс остановлен" || echo.error().message == "MCP-сервер отключился" ||
                echo.error().message.starts_with("запись в MCP: "))
        << echo.error().message;
    run(connected->transport->close());
    run(connected->transport->close());  // a second close does nothing
}

TEST(StdioProgram, LooksUpBareNamesInTheConfiguredPath)
{
    kavra::test::TempDir dir;
    const auto bin = dir / "bin";
    std::filesystem::create_directory(bin);
    // Three candidates in one folder: an executable file, a file without the execute permission,
    // and a folder, which has that permission but is no program.
    kavra::test::write_file(bin / "tool", "#!/bin/sh\n");
    std::filesystem::permissions(bin / "tool", std::filesystem::perms::owner_all);
    kavra::test::write_file(bin / "plain", "");
    std::filesystem::create_directory(bin / "folder");
    // The first entry does not exist, so the search has to go on to the second. A name that is not
    // found comes back unchanged, and so does a name with a slash, which is not looked up in PATH
    // at all.
    const std::map<std::string, std::string> env{{"PATH", "/nonexistent:" + bin.string()}};
    EXPECT_EQ(find_stdio_program("tool", env), (bin / "tool").string());
    EXPECT_EQ(find_stdio_program("plain", env), "plain") << "not executable";
    EXPECT_EQ(find_stdio_program("folder", env), "folder");
    EXPECT_EQ(find_stdio_program("./tool", env), "./tool");
    EXPECT_EQ(find_stdio_program("sub/tool", env), "sub/tool");

    // An empty or relative entry names a folder that depends on where the program was started:
    // a program found only there is not taken.
    std::filesystem::copy_file(bin / "tool", dir / "tool");
    // From this folder an empty entry or "." leads to the copied tool, and "bin" or "./bin" to the
    // first one. A search that followed them would return a path; the bare name shows that it did
    // not.
    kavra::test::ScopedCurrentFolder here(dir.path());
    for (const char* search : {":/nonexistent", "/nonexistent:", "/nonexistent::/usr/bin", ".", "bin", "./bin"}) {
        SCOPED_TRACE(std::string("PATH=") + search);
        EXPECT_EQ(find_stdio_program("tool", {{"PATH", search}}), "tool");
    }
}

TEST(McpToolNames, SanitisesWholeCharacters)
{
    EXPECT_EQ(sanitize_name_chars("my.server"), "my_server");
    EXPECT_EQ(sanitize_name_chars("get data"), "get_data");
    // Six Cyrillic letters take twelve bytes in UTF-8 but give six underscores: one for each
    // character, not for each byte. The hyphen and the digit are kept.
    EXPECT_EQ(sanitize_name_chars("сервер-1"), "______-1");
}

}  // namespace
}  // namespace kavra::mcp
