/*
 * Follows a run's tool list through its stages. built_in_tools starts from the fixed catalogue and
 * adds the user's sub-agents and skills; run_tool_list adds Computer and the MCP tools or applies
 * an allow-list; offered_tools then filters by permission mode and service account. The MCP part
 * comes from load_mcp_tools, which connects to the servers within a time limit and fills a
 * McpToolTable that the other functions read. Many checks rely on position: the catalogue has 14
 * entries with the sub-agent tool at index 13, so adding or moving a tool shifts the numbers used
 * in these tests.
 */
#include "agent/runtime/tool_list.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

#include "agent/runtime/run_params.hpp"
#include "computer/computer_action.hpp"
#include "loop_fakes.hpp"
#include "support/temp_dir.hpp"

namespace kavra::agent {
namespace {

namespace asio = boost::asio;

// Gives a tool the same three keys as the golden file, so one comparison covers name, description
// and schema.
Json spec_json(const ToolSpec& tool)
{
    return Json{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}};
}

// Keeps the order of the list, so comparing the result checks order as well as content.
std::vector<std::string> names(const std::vector<ToolSpec>& tools)
{
    std::vector<std::string> out;
    for (const auto& tool : tools)
        out.push_back(tool.name);
    return out;
}

TEST(ToolCatalogue, EqualsTheGoldenList)
{
    const auto golden = Json::parse(kavra::test::read_file(std::string(KAVRA_TEST_SOURCE_DIR) + "/agent/loop/tool_catalogue_golden.json"));
    const auto& catalogue = tool_catalogue();
    // Both sizes are asserted before the loop, which uses the catalogue's index on the golden
    // array and would run past the end of a shorter one.
    ASSERT_EQ(catalogue.size(), 14u);
    ASSERT_EQ(golden.size(), 14u);
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        SCOPED_TRACE(catalogue[i].name);
        EXPECT_EQ(spec_json(catalogue[i]), golden[i]);
    }
    // Maps write their keys in order: properties, then required, then type.
    EXPECT_EQ(dump_compact(catalogue[2].input_schema),
              R"({"properties":{"task_id":{"type":"string"}},"required":["task_id"],"type":"object"})");
}

TEST(ToolCatalogue, DescribeToolCall)
{
    struct Row {
        const char* name;
        const char* block;
        std::string summary;
    };
    // The summary is the tool name plus the first usable input value. A listed key whose value is
    // not a string is passed over and the search goes on: path 5 is skipped and task_id "7" is
    // used. Without a name the detail stands alone, with no leading space.
    const Row rows[] = {
        {"description wins over command", R"({"name":"Bash","input":{"command":"ls -la","description":"Список файлов"}})",
         "Bash Список файлов"},
        {"file path", R"({"name":"Read","input":{"file_path":"/a/b.txt","offset":3}})", "Read /a/b.txt"},
        {"no listed key gives the name alone", R"({"name":"TodoWrite","input":{"todos":[]}})", "TodoWrite"},
        {"non-string value skipped", R"({"name":"TaskOutput","input":{"path":5,"task_id":"7"}})", "TaskOutput 7"},
        {"no name", R"({"input":{"pattern":"*.rs"}})", "*.rs"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(describe_tool_call(Json::parse(row.block)), row.summary);
    }
    std::string long_detail;
    for (int i = 0; i < 130; ++i)
        long_detail += "ж";
    const Json block{{"name", "Bash"}, {"input", {{"description", long_detail}}}};
    // The detail is cut at 120 characters, not bytes. Each "ж" takes two bytes in UTF-8, so 130 of
    // them shrink to 240 bytes and no letter is split; the "Bash " prefix is not counted.
    EXPECT_EQ(describe_tool_call(block), "Bash " + long_detail.substr(0, 120 * 2));
}

TEST(ToolCatalogue, FindToolIsExactAndNeedsALoadedTable)
{
    McpToolTable table;
    // The entry pairs the full name offered to the model with the tool as its server knows it.
    // find_tool searches by the first and returns the second, hence the plain "read" below.
    table.entries.push_back(McpToolEntry{"mcp__files__read", McpTool{"files", "read", "", Json{{"type", "object"}}, true}});
    EXPECT_EQ(find_tool(table, "mcp__files__read"), nullptr);  // not loaded yet
    table.loaded = true;
    const McpTool* found = find_tool(table, "mcp__files__read");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "read");
    // Neither a difference in case nor a mere prefix of the name may match.
    EXPECT_EQ(find_tool(table, "mcp__Files__read"), nullptr);
    EXPECT_EQ(find_tool(table, "mcp__files__rea"), nullptr);
}

TEST(ToolList, OwnSubagentsExtendAgentAndSkillsAddSkill)
{
    const std::vector<SubagentDef> subagents = {SubagentDef{"reviewer", "Проверяет код", {}, ""},
                                                SubagentDef{"writer", "Пишет тексты", {}, ""}};
    const std::vector<SkillDef> skills = {SkillDef{"pdf", "Работа с PDF", "user", "/s/pdf/SKILL.md"}};
    const auto tools = built_in_tools(subagents, skills, std::nullopt);
    // Skill goes after the 14 catalogue tools, so their indexes do not move. The two sub-agents
    // add no tools of their own; they only extend the description and the enum of the tool at
    // index 13.
    ASSERT_EQ(tools.size(), 15u);
    const ToolSpec& agent = tools[13];
    EXPECT_EQ(agent.description, tool_catalogue()[13].description +
                                     "\nYour own subagents (pass the name as subagent_type):\n- reviewer: Проверяет код\n"
                                     "- writer: Пишет тексты\n");
    EXPECT_EQ(agent.input_schema["properties"]["subagent_type"]["enum"],
              Json::parse(R"(["Explore","general-purpose","reviewer","writer"])"));
    EXPECT_EQ(spec_json(tools[14]),
              Json::parse(R"({"name":"Skill","description":"Load a skill — a folder of instructions for a particular kind of task — and follow them. Call it as soon as the task matches a skill's description, before doing the work yourself. Available skills:\n- pdf: Работа с PDF\n",
                 "input_schema":{"type":"object","properties":{"skill":{"type":"string","description":"Skill name"}},"required":["skill"]}})"));

    // With no sub-agents the description must stay as in the catalogue, without a heading over an
    // empty list.
    const auto plain = built_in_tools({}, {}, std::nullopt);
    EXPECT_EQ(plain.size(), 14u);
    EXPECT_EQ(spec_json(plain[13]), spec_json(tool_catalogue()[13]));
}

TEST(ToolList, AllowListKeepsCatalogueOrderAndDropsComputerAndMcp)
{
    RunParams params = test::test_params();
    // The order given here is not kept: the result follows the catalogue. Computer and the MCP
    // name are dropped although they are listed, and the skill below adds no Skill tool because
    // the list does not name it.
    params.allowed_tools = std::vector<std::string>{"Grep", "Read", "Glob", "Computer", "mcp__s__t"};
    params.skills = {SkillDef{"pdf", "x", "user", "/s/SKILL.md"}};
    McpToolTable table;  // a sub-agent has no MCP session
    EXPECT_EQ(names(run_tool_list(params, table)), (std::vector<std::string>{"Read", "Glob", "Grep"}));
}

// A desktop on which each operation fails. It is enough for the list tests, since Computer is
// offered because a desktop is set, not because a capture succeeded.
class NullDesktop : public DesktopControl {
public:
    boost::asio::awaitable<Result<Capture>> capture() override { co_return Error("нет"); }
    boost::asio::awaitable<Result<ScreenPoint>> perform(computer::ComputerAction, ShotSize,
                                                        std::optional<ScreenPoint>) override
    {
        co_return Error("нет");
    }
    boost::asio::awaitable<Result<Pointer>> pointer() override { co_return Error("нет"); }
};

TEST(ToolList, ComputerOnlyWithDesktopAndNoAllowList)
{
    RunParams params = test::test_params();
    McpToolTable table = mcp_tool_entries({});
    EXPECT_EQ(run_tool_list(params, table).size(), 14u);
    params.desktop = std::make_shared<NullDesktop>();
    auto tools = run_tool_list(params, table);
    ASSERT_EQ(tools.size(), 15u);
    EXPECT_EQ(tools.back().name, "Computer");
    EXPECT_EQ(tools.back().input_schema["required"], Json::parse(R"(["action"])"));
    // The Computer description depends on the system it runs on, and this text is the one for
    // Linux.
    EXPECT_NE(tools.back().description.find(
                  "The computer runs Linux (X11 desktop): shortcuts use ctrl (ctrl+c, ctrl+v, alt+tab); the Super key is "
                  "\"super\" (super opens the app launcher). Prefer shortcuts"),
              std::string::npos);
    // The doubled backslash is meant: the model has to read the two characters \n, not a line
    // break.
    EXPECT_NE(tools.back().description.find("(types into the focused field; \\n presses Return); key {text: a key or "
                                            "combination — \"Return\", \"Escape\", \"cmd+c\", \"ctrl+shift+t\"; several"),
              std::string::npos);
    // The desktop is still set here, so the empty result shows that an allow-list shuts Computer
    // out even when it names it.
    params.allowed_tools = std::vector<std::string>{"Computer"};
    EXPECT_TRUE(run_tool_list(params, table).empty());
}

TEST(ToolList, McpEntriesNamesDescriptionsAndSchemas)
{
    const std::string long_description(3000, 'd');
    // The first two tools collide on purpose: space and dot both turn into an underscore, so both
    // become "mcp__my_files__read_file" and the earlier one stays. In the third, "mcp__srv__" has
    // 10 characters and the name 57; the 67 together are cut to 63.
    const std::vector<McpTool> listed = {
        McpTool{"my files", "read.file", "Читает файл", Json{{"properties", Json::object()}}, true},
        McpTool{"my.files", "read file", "дубликат", Json{{"type", "object"}}, false},
        McpTool{"srv", std::string(57, 'n'), long_description, Json::array({1}), false},
        McpTool{"srv", "typed", "", Json{{"type", "object"}, {"required", {"a"}}}, false},
    };
    const McpToolTable table = mcp_tool_entries(listed);
    EXPECT_TRUE(table.loaded);
    ASSERT_EQ(table.entries.size(), 3u);  // the later "mcp__my_files__read_file" is dropped
    EXPECT_EQ(table.entries[0].name, "mcp__my_files__read_file");
    EXPECT_EQ(table.entries[0].tool.description, "Читает файл");
    EXPECT_EQ(table.entries[1].name.size(), 63u);

    const ToolSpec first = mcp_tool_spec(table.entries[0]);
    // The server is shown under its original name "my files", not under the cleaned form used in
    // the tool name.
    EXPECT_EQ(first.description, "[MCP-сервер «my files»] Читает файл");
    // A schema without a type gets "object" added and keeps its other keys. The array schema of
    // the next entry cannot be completed that way and is replaced by a bare object schema.
    EXPECT_EQ(first.input_schema, Json::parse(R"({"properties":{},"type":"object"})"));
    const ToolSpec second = mcp_tool_spec(table.entries[1]);
    // The limit of 2000 characters covers the whole description. The prefix "[MCP-сервер «srv»] "
    // takes 19 of them, which leaves 1981 for the server's text.
    EXPECT_EQ(second.description, "[MCP-сервер «srv»] " + std::string(2000 - 19, 'd'));
    EXPECT_EQ(second.input_schema, Json::parse(R"({"type":"object"})"));
    EXPECT_EQ(mcp_tool_spec(table.entries[2]).input_schema, Json::parse(R"({"required":["a"],"type":"object"})"));

    RunParams params = test::test_params();
    const auto tools = run_tool_list(params, table);
    // 14 built-in tools and the three table entries, which come last and in table order.
    ASSERT_EQ(tools.size(), 17u);
    EXPECT_EQ(tools[14].name, "mcp__my_files__read_file");
}

// One session plays three parts through its flags. fail is tested before hang, so a failing
// connection throws at once even while hang is set; with both off it reports a single tool.
class SlowMcp : public McpSession {
public:
    bool hang = true;
    bool fail = false;
    boost::asio::awaitable<McpConnectReport> connect() override
    {
        if (fail)
            throw std::runtime_error("MCP config broken");
        if (hang) {
            // An hour stands for never: in the test this wait ends only because load_mcp_tools
            // gives up and cancels it.
            boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            co_await forever.async_wait(boost::asio::use_awaitable);
        }
        co_return McpConnectReport{{McpTool{"git", "log", "История", Json{{"type", "object"}}, true}}, {}};
    }
    boost::asio::awaitable<Result<Json>> call_tool(std::string, std::string, Json) override { co_return Json(); }
};

TEST(ToolList, SlowOrFailingMcpServersContributeNothing)
{
    SlowMcp session;
    // After the 20 ms limit the table is still marked loaded. An empty loaded table means the
    // servers gave nothing, which is different from a table that has not been filled yet.
    auto slow = test::run_to_end<McpToolTable>([&] { return load_mcp_tools(session, std::chrono::milliseconds(20)); });
    EXPECT_TRUE(slow.loaded);
    EXPECT_TRUE(slow.entries.empty());

    session.hang = false;
    session.fail = true;
    // The exception from connect must not reach the caller. The 60 seconds are only an upper
    // bound, as the connection ends at once here and in the next case.
    auto failed = test::run_to_end<McpToolTable>([&] { return load_mcp_tools(session, std::chrono::seconds(60)); });
    EXPECT_TRUE(failed.loaded);
    EXPECT_TRUE(failed.entries.empty());

    session.fail = false;
    auto quick = test::run_to_end<McpToolTable>([&] { return load_mcp_tools(session, std::chrono::seconds(60)); });
    ASSERT_EQ(quick.entries.size(), 1u);
    EXPECT_EQ(quick.entries[0].name, "mcp__git__log");
}

TEST(ToolList, McpServersConnectAtOnceAndOnlyThoseInTimeCount)
{
    // servers without a value stands for a configuration that could not be read. tools is the
    // expected order of the table, and cancelled is how many connections were still open when the
    // wait ran out.
    struct Row {
        const char* name;
        std::optional<std::vector<std::string>> servers;
        std::chrono::milliseconds wait;
        std::vector<std::string> tools;
        int cancelled;
    };
    // The last row waits up to an hour, so the test finishes in reasonable time only if a missing
    // server list returns at once.
    const Row rows[] = {
        // The wait is what "hang" costs the test; the others answer at once, and the room is
        // for a loaded machine.
        {"a slow server gives nothing, the others their tools",
         std::vector<std::string>{"hang", "fast", "broken", "quick"},
         std::chrono::seconds(2),
         {"mcp__fast__ping", "mcp__quick__ping"},
         1},
        // "late" waits until "last" has started: connected in turn, both would miss the wait.
        {"connections start together; tools in the order they answered",
         std::vector<std::string>{"late", "last"},
         std::chrono::seconds(10),
         {"mcp__last__ping", "mcp__late__ping"},
         0},
        {"an unreadable configuration gives no servers", std::nullopt, std::chrono::hours(1), {}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::ServerSession session(row.servers);
        auto table = test::run_to_end<McpToolTable>([&] { return load_mcp_tools(session, row.wait); });
        EXPECT_TRUE(table.loaded);
        std::vector<std::string> got;
        for (const auto& entry : table.entries)
            got.push_back(entry.name);
        EXPECT_EQ(got, row.tools);
        EXPECT_EQ(session.cancelled.load(), row.cancelled);
        // Failing and hanging servers count as started too, so this shows that no server was left
        // out.
        EXPECT_EQ(session.started.load(), row.servers ? static_cast<int>(row.servers->size()) : 0);
    }
}

TEST(ToolList, StopDuringTheMcpWaitCancelsEveryConnection)
{
    test::ServerSession session(std::vector<std::string>{"hang1", "fast", "hang2"});
    asio::io_context io;
    asio::cancellation_signal stop;
    std::exception_ptr failure;
    bool ended = false;
    // The slot is bound to the completion handler, and co_spawn passes its signal on to the
    // coroutine. The handler keeps the exception for the checks below; the table is of no interest
    // once the run has been stopped.
    asio::co_spawn(io, load_mcp_tools(session, std::chrono::hours(1)),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, McpToolTable) {
                       failure = e;
                       ended = true;
                   }));
    // poll runs only what is ready and does not wait for timers. It brings the three connections
    // to their start and returns, where run would sit through the hour. The two asserts after it
    // make sure that the stop arrives in the middle of the wait.
    io.poll();
    ASSERT_EQ(session.started.load(), 3);
    ASSERT_FALSE(ended);
    // It has to be terminal: by default a coroutine started with co_spawn lets only this type of
    // cancellation through.
    stop.emit(asio::cancellation_type::terminal);
    // run returns when no work is left, so the hanging connections must really have ended by then.
    io.run();
    ASSERT_TRUE(ended);
    // Two of three, because "fast" had answered before the stop.
    EXPECT_EQ(session.cancelled.load(), 2);
    // The stop ends the run; it is not taken for a server that gave no tools.
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    } catch (...) {
        ADD_FAILURE() << "not a cancellation";
    }
}

TEST(ToolList, OfferedToolsAndServerTools)
{
    auto tools = tool_catalogue();
    struct Row {
        const char* name;
        PermissionMode mode;
        bool service;
        bool has_exit_plan;
        bool has_web_fetch;
    };
    // The two filters do not depend on each other: ExitPlanMode is offered only in plan mode, and
    // WebFetch is taken out for a service account in any mode.
    const Row rows[] = {
        {"default", PermissionMode::default_mode, false, false, true},
        {"plan", PermissionMode::plan, false, true, true},
        {"service account in plan", PermissionMode::plan, true, true, false},
        {"accept edits on service", PermissionMode::accept_edits, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto offered = names(offered_tools(tools, row.mode, row.service));
        EXPECT_EQ(std::count(offered.begin(), offered.end(), "ExitPlanMode"), row.has_exit_plan ? 1 : 0);
        EXPECT_EQ(std::count(offered.begin(), offered.end(), "WebFetch"), row.has_web_fetch ? 1 : 0);
        // Each negated flag counts as 0 or 1. The default row gives 14 - 1 - 0 = 13, and accept
        // edits on service gives 14 - 1 - 1 = 12.
        EXPECT_EQ(offered.size(), 14u - !row.has_exit_plan - !row.has_web_fetch);
    }
    // The first argument switches the whole list. The second only adds the search tool to it, so
    // asking for search alone yields nothing.
    EXPECT_TRUE(server_tools(false, true).empty());
    EXPECT_EQ(Json(server_tools(true, false)),
              Json::parse(R"([{"type": "web_fetch_20250910", "name": "web_fetch", "max_uses": 10}])"));
    EXPECT_EQ(Json(server_tools(true, true)),
              Json::parse(R"([{"type": "web_fetch_20250910", "name": "web_fetch", "max_uses": 10},
                              {"type": "web_search_20250305", "name": "web_search", "max_uses": 5}])"));
}

}  // namespace
}  // namespace kavra::agent
