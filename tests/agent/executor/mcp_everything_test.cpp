// MCP tools in agent runs against the reference "everything" server: agent_start through the
// real dispatcher, a scripted model, the real loop, the real MCP registry and a stdio child.
#include <gtest/gtest.h>

#include <map>

#include "agent/runtime/mcp_registry_session.hpp"
#include "host/app.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/stdio_transport.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;

// Built from a source directory fixed at compile time, so the tests do not depend on the working
// directory.
const std::filesystem::path everything_server =
    std::filesystem::path(KAVRA_TEST_SOURCE_DIR) / "peers/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

class McpEverythingTest : public kavra::test::AgentDispatchTest {
protected:
    McpEverythingTest()
    {
        // Written before install, so the server's entry is on disk before a run can ask for it.
        write_config(false);
        auto seams = loop_seams();
        // Starting node under the sanitizers takes a while; the wait is a bound, not a pace.
        seams.mcp_wait = std::chrono::milliseconds(60000);
        install(std::move(seams), [this](AgentServices& services) { services.mcp = make_registry_mcp(registry); });
    }
    // A derived destructor runs before its base is torn down, so the servers are stopped while the
    // harness the registry came from still exists.
    ~McpEverythingTest() override { registry->stop_all(); }

    // Writes the whole file anew, so calling it in the middle of a run replaces the entry. The
    // "disabled" key is left out when not wanted, not written as false.
    void write_config(bool disabled)
    {
        Json entry{{"command", "node"}, {"args", {everything_server.string(), "stdio"}}};
        if (disabled)
            entry["disabled"] = true;
        kavra::test::write_file(harness.home() / "mcp.json", dump_pretty(Json{{"mcpServers", {{"everything", entry}}}}));
    }

    // The run's tool_result blocks by call id.
    std::map<std::string, Json> results()
    {
        // Keyed by call id, so the ids scripted within one test must differ or a later block would
        // replace an earlier one.
        std::map<std::string, Json> out;
        for (const Json& block : answer().blocks)
            if (block.value("type", "") == "tool_result")
                out[block.value("tool_use_id", "")] = block;
        return out;
    }

    // Initialised after the base class, which provides the harness, and before the constructor
    // body, whose lambda passes it on.
    std::shared_ptr<mcp::McpManager> registry = harness.app().try_state<mcp::McpManager>();
};

// Use it directly in a test body: GTEST_SKIP returns from the function it stands in, so inside a
// helper it would leave only that helper. The caller supplies the closing semicolon.
#define NEED_SERVER()                                                                                          \
    if (!std::filesystem::exists(everything_server))                                                           \
    GTEST_SKIP() << "the reference MCP server is not installed: run scripts/setup"

TEST_F(McpEverythingTest, OffersAndCallsTheServersTools)
{
    NEED_SERVER();
    // One turn covers three outcomes: a plain result, a picture between two texts, and a call the
    // server rejects because echo is given no arguments.
    fakes.model->add_turn({ToolUse{"sum", "mcp__everything__get-sum", Json{{"a", 2}, {"b", 3}}},
                           ToolUse{"image", "mcp__everything__get-tiny-image", Json::object()},
                           ToolUse{"echo", "mcp__everything__echo", Json::object()}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
    ASSERT_TRUE(start("p", Json{{"mode", "bypass"}}).ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(answer().status, "done");

    const auto requests = fakes.model->requests();
    // Must stop the test if no request was made, because front() on an empty list is undefined.
    ASSERT_FALSE(requests.empty());
    bool offered = false;
    // The first request is searched, so the tools have to be on offer from the very first turn,
    // not only after a later refresh.
    for (const Json& tool : requests.front().value("tools", Json::array()))
        if (tool.value("name", "") == "mcp__everything__get-sum") {
            offered = true;
            EXPECT_TRUE(tool.value("description", "").starts_with("[MCP-сервер «everything»] ")) << dump_compact(tool);
            // The prefix alone would pass the check above; the greater length proves that a
            // description follows it.
            EXPECT_GT(tool.value("description", "").size(), std::string("[MCP-сервер «everything»] ").size());
        }
    EXPECT_TRUE(offered) << dump_compact(requests.front().value("tools", Json()));

    const auto blocks = results();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks.at("sum").value("content", ""), "The sum of 2 and 3 is 5.");
    EXPECT_EQ(blocks.at("sum").value("meta", Json()), Json({{"server", "everything"}, {"tool", "get-sum"}}));
    EXPECT_FALSE(blocks.at("sum").value("is_error", false));
    // The middle line stands where the server sent the picture; the texts around it keep their
    // order.
    EXPECT_EQ(blocks.at("image").value("content", ""),
              "Here's the image you requested:\n[картинка]\nThe image above is the MCP logo.");
    // -32602 is the JSON-RPC code for invalid params. Only the start is compared, as the rest is
    // the server's own wording.
    EXPECT_TRUE(blocks.at("echo").value("content", "").starts_with("MCP error -32602:"))
        << blocks.at("echo").value("content", "");
    EXPECT_TRUE(blocks.at("echo").value("is_error", false));
}

TEST_F(McpEverythingTest, KilledServerFailsOneCallAndTheNextStartsItAgain)
{
    NEED_SERVER();
    // A gate holds a scripted turn: reached() tells the test that the model has come to it, and
    // release() lets it go on. That gives a fixed point between two tool calls at which the server
    // can be killed or disabled.
    auto killed = std::make_shared<kavra::test::Gate>();
    auto disabled = std::make_shared<kavra::test::Gate>();
    // Each call adds a different second number, so the sums 2 and 4 cannot be taken for one
    // another.
    fakes.model->add_turn({ToolUse{"first", "mcp__everything__get-sum", Json{{"a", 1}, {"b", 1}}}, Done{"tool_use"}});
    fakes.model->add_turn({killed, ToolUse{"dead", "mcp__everything__get-sum", Json{{"a", 1}, {"b", 2}}}, Done{"tool_use"}});
    fakes.model->add_turn({ToolUse{"again", "mcp__everything__get-sum", Json{{"a", 1}, {"b", 3}}}, Done{"tool_use"}});
    fakes.model->add_turn({disabled, ToolUse{"off", "mcp__everything__get-sum", Json{{"a", 1}, {"b", 4}}}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
    ASSERT_TRUE(start("p", Json{{"mode", "bypass"}}).ok());

    ASSERT_TRUE(harness.pump_until([&] { return killed->reached(); }));
    // The model is at its second turn by now, so the first call is already answered and the kill
    // cannot spoil it.
    mcp::kill_all_stdio_children();
    killed->release();
    ASSERT_TRUE(harness.pump_until([&] { return disabled->reached(); }));
    // The third call has finished at this point. The entry is changed under a running program, so
    // the fourth call has to notice it without a restart.
    write_config(true);
    disabled->release();
    ASSERT_TRUE(wait_for("end"));

    const auto blocks = results();
    // Four blocks mean that neither the dead server nor the disabled one ended the run.
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks.at("first").value("content", ""), "The sum of 1 and 1 is 2.");
    const std::string dead = blocks.at("dead").value("content", "");
    // Which text comes depends on whether the reader saw the end before the write was tried.
    EXPECT_TRUE(dead == "MCP-сервер «everything»: MCP-процесс остановлен" ||
                dead == "MCP-сервер «everything»: MCP-сервер отключился" ||
                dead.starts_with("MCP-сервер «everything»: запись в MCP: "))
        << dead;
    // The old child was killed, so a correct sum here needs a newly started one.
    EXPECT_EQ(blocks.at("again").value("content", ""), "The sum of 1 and 3 is 4.");
    EXPECT_EQ(blocks.at("off").value("content", ""), "MCP-сервер «everything»: MCP-сервер «everything» выключен");
}

TEST_F(McpEverythingTest, StopEndsALongCall)
{
    NEED_SERVER();
    // No closing turn is scripted, because this run is meant to be ended by stop() and not by the
    // model.
    fakes.model->add_turn({ToolUse{"long", "mcp__everything__trigger-long-running-operation",
                                   Json{{"duration", 600}, {"steps", 5}}},
                           Done{"tool_use"}});
    ASSERT_TRUE(start("p", Json{{"mode", "bypass"}}).ok());
    // Waiting for this event first keeps the stop from arriving before the run is under way.
    ASSERT_TRUE(wait_for("running"));
    ASSERT_TRUE(stop().ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_NE(last("end").find(R"("status":"stopped")"), std::string::npos) << last("end");
}

}  // namespace
}  // namespace kavra::agent
