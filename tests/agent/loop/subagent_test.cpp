// The `Agent` tool and its sub-agents as the program runs them: agent_start through the real
// dispatcher, one scripted model answering the parent and its sub-agents in turn, and fake
// Read, Grep and Bash arms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>

#include "agent/runtime/permissions/unattended_files.hpp"
#include "agent/runtime/subagent.hpp"
#include "agent/runtime/subagent_tool.hpp"
#include "agent/runtime/system_prompts.hpp"
#include "agent/tools/executor.hpp"
#include "loop_fakes.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"
#include "support/agent/local_sh_runner.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;
namespace asio = boost::asio;

// The tests compare this text exactly: as the role of the general kind, and as the opening of the
// system text a sub-agent's request carries. Any change to the wording in the program has to be
// repeated here.
constexpr std::string_view general_role =
    "Ты — субагент приложения «Кавра». Выполни задачу сам, шаг за шагом, инструментами; в конце верни короткий "
    "отчёт: что сделано, что изменено (пути), что осталось или не получилось.";

// Takes its argument by value and so sorts a copy. Used where the set of offered tools matters and
// their order does not.
std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

template<std::size_t N>
std::vector<std::string> names_of(const std::array<std::string_view, N>& names)
{
    return std::vector<std::string>(names.begin(), names.end());
}

ToolUse agent_call(const std::string& id, Json input)
{
    return ToolUse{id, "Agent", std::move(input)};
}

// Runs an Agent call end to end with three recording tool arms. The fake model hands out its
// scripted turns strictly in request order, whoever asks, so each test queues the parent's call
// turn first, then the sub-agents' turns in call order, then the parent's closing turn. A missing
// or extra turn shifts every later answer to the wrong run.
class SubagentDispatchTest : public kavra::test::AgentDispatchTest {
protected:
    SubagentDispatchTest()
        : AgentDispatchTest("Поручи субагенту")
        , read_(arm_read, recorder("прочитано"))
        , grep_(arm_grep, recorder("найдено"))
        , bash_(arm_bash, recorder("собрано"))
    {
    }

    ToolArm recorder(std::string text)
    {
        // The note is the tool name, a space and the compact input, for example Read
        // {"file_path":"a.txt"}. The coroutine never suspends, so the mutex is not held across a
        // wait.
        return [this, text](const ToolCallContext&, const ToolCall& call) -> asio::awaitable<ToolOutcome> {
            std::lock_guard held(calls_mutex_);
            arm_calls_.push_back(call.name + " " + dump_compact(call.input));
            co_return ToolOutcome::ok(text, Json());
        };
    }

    std::vector<std::string> arm_calls()
    {
        std::lock_guard held(calls_mutex_);
        return arm_calls_;
    }

    // The stored result block of the call `id` in the run's answer.
    Json result_of(const std::string& id)
    {
        // Works on the stored answer, so call it once the run has ended. A missing result is
        // reported with ADD_FAILURE because the fatal assertions of gtest cannot be used in a
        // function that returns a value.
        for (const Json& block : answer().blocks)
            if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == id)
                return block;
        ADD_FAILURE() << "no result of " << id;
        return Json::object();
    }

    // Answers a pending permission question of chat c1. The id is that of the tool call being
    // asked about, which for a sub-agent is its own call, such as sb1, and not the Agent call.
    kavra::test::Outcome reply(const std::string& id, const std::string& decision)
    {
        return harness.invoke("agent_reply", {{"chatId", "c1"}, {"id", id}, {"reply", {{"decision", decision}}}});
    }

    // Starts the run and waits for its end event, after which the answer and the model's requests
    // can be checked. It does not suit a run that pauses for a question; those tests call start
    // and wait for the ask event themselves.
    void run_to_end(std::optional<Json> options = std::nullopt)
    {
        ASSERT_TRUE(start("p", std::move(options)).ok());
        ASSERT_TRUE(wait_for("end"));
    }

private:
    // The mutex and the list are declared before the arms because members are destroyed in reverse
    // order: the arms, whose handlers use both through this, go first.
    std::mutex calls_mutex_;
    std::vector<std::string> arm_calls_;
    ScopedToolArm read_;
    ScopedToolArm grep_;
    ScopedToolArm bash_;
};

TEST_F(SubagentDispatchTest, KindDecidesTheToolsTheSubagentIsOffered)
{
    fakes.extensions->subagent_list = {
        SubagentDef{"reviewer", "Проверяет", {"Read", "Bash", "mcp__x__y"}, "  Ты проверяешь код.  "},
        SubagentDef{"deep-explore", "Ищет глубоко", {}, "Ищи везде."},
    };
    // With a skill the Skill tool exists, so "all 13" can be seen whole.
    fakes.extensions->skill_list = {SkillDef{"deploy", "Выкладка", "user", (project.path() / "SKILL.md").string()}};
    // A null type leaves subagent_type out of the input altogether; kind is the name expected in
    // the result's meta.
    struct Row {
        const char* name;
        Json type;
        std::vector<std::string> tools;
        const char* kind;
    };
    const auto explore = names_of(EXPLORE_TOOLS);
    const auto all = names_of(SUBAGENT_TOOLS);
    // The rows pin the order of the choice: an own definition by its exact name, then any name
    // containing "explore" in whatever case, then the general kind. So "deep-explore" finds its
    // definition, while "Deep-Explore" misses it and falls to Explore. The reviewer's mcp__x__y is
    // dropped, and an empty tool list means the full set.
    const std::vector<Row> rows = {
        {"Explore", "Explore", explore, "Explore"},
        {"upper case", "EXPLORE", explore, "Explore"},
        {"inside a longer name", "my-explorer", explore, "Explore"},
        {"own definition", "reviewer", {"Bash", "Read"}, "reviewer"},
        {"own definition without tools", "deep-explore", all, "deep-explore"},
        {"own name in another case", "Deep-Explore", explore, "Explore"},
        {"absent", Json(), all, "general-purpose"},
        {"unknown", "unknown", all, "general-purpose"},
    };
    kavra::test::ScriptTurn parent_turn;
    // The calls get the ids ag0 to ag7, so a row's index leads to both its result and its request.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Json input{{"prompt", "задача"}, {"description", "d"}};
        if (!rows[i].type.is_null())
            input["subagent_type"] = rows[i].type;
        parent_turn.push_back(agent_call("ag" + std::to_string(i), std::move(input)));
    }
    parent_turn.push_back(Done{"tool_use"});
    fakes.model->add_turn(parent_turn);
    // One closing turn for each sub-agent, numbered by row. If the sub-agents ran in another
    // order, the reports would land in the wrong results.
    for (std::size_t i = 0; i < rows.size(); ++i)
        fakes.model->add_turn({Delta{"отчёт " + std::to_string(i)}, Done{"end_turn"}});
    fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
    run_to_end();
    EXPECT_EQ(last("end"), R"({"type":"end","chatId":"c1","msgId":"m1","status":"done","error":null,"notes":[]})");

    const auto requests = fakes.model->requests();
    // Eight rows give ten requests: the parent's first, one for each sub-agent, the parent's last.
    // Row i is therefore request i + 1, and the reviewer in row 3 is request 4.
    ASSERT_EQ(requests.size(), rows.size() + 2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // Both sides are sorted because only membership counts here; the order has its own test in
        // ChooseSubagentKind.
        EXPECT_EQ(sorted(test::tool_names_of(requests[i + 1])), sorted(rows[i].tools));
        const Json result = result_of("ag" + std::to_string(i));
        EXPECT_EQ(result["content"], "отчёт " + std::to_string(i));
        EXPECT_EQ(result["meta"]["type"], rows[i].kind);
    }
    // An own definition's trimmed body is its role text.
    EXPECT_TRUE(requests[4].value("system", "").starts_with("Ты проверяешь код.\n\n")) << requests[4].value("system", "");
}

// Calls the choice directly, without a run, to check what the offered set cannot show: tool order,
// and definitions that carry a built-in name.
TEST(ChooseSubagentKind, KeepsTheToolsInTheirOwnOrder)
{
    const std::vector<SubagentDef> definitions = {
        SubagentDef{"reviewer", "", {"Read", "Bash", "mcp__x__y"}, "Проверь."},
        // Never loaded, but were it there it could not stand in for a built-in kind.
        SubagentDef{"explore", "", {"Read"}, "Своё."},
        SubagentDef{"general-purpose", "", {"Read"}, "Своё."},
    };
    // The definition lists Read before Bash, yet Bash comes first in the result: a definition only
    // filters the built-in list and does not reorder it.
    EXPECT_EQ(choose_subagent_kind(definitions, "reviewer").tools, (std::vector<std::string>{"Bash", "Read"}));
    EXPECT_EQ(choose_subagent_kind(definitions, "explore").tools, names_of(EXPLORE_TOOLS));
    // The lower-case request yields the built-in spelling, which is the name that later shows in
    // the result's meta.
    EXPECT_EQ(choose_subagent_kind(definitions, "explore").name, "Explore");
    const SubagentKind general = choose_subagent_kind(definitions, "general-purpose");
    EXPECT_EQ(general.tools, names_of(SUBAGENT_TOOLS));
    EXPECT_EQ(general.role, general_role);
}

// One run with two calls, a blank prompt that must be refused and a padded one that must arrive
// unchanged, while the parent has every extra tool a sub-agent must not get.
TEST_F(SubagentDispatchTest, PromptIsCheckedAndHandedOnUntrimmedWithTheSubagentsOwnSystemText)
{
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the run starts and reads the project's instructions.
        std::ofstream(project.path() / "AGENTS.md") << "Правило проекта: отвечай кратко.";
    }
    auto mcp = std::make_shared<test::ServerMcp>(std::vector<std::string>{"fast"});
    // Installs the services again with an MCP server named fast, which gives the parent the tool
    // mcp__fast__ping. Together with computer use in the settings and vision in the start options,
    // this gives the later absence checks something to exclude.
    install(loop_seams(), [&](AgentServices& services) { services.mcp = mcp; });
    AppSettings settings;
    settings.computer_use = true;
    fakes.settings->set(settings);

    fakes.model->add_turn({agent_call("ag0", {{"prompt", "   "}}), agent_call("ag1", {{"prompt", "  x  "}}),
                           Done{"tool_use"}});
    // Only one sub-agent turn is queued for two calls, because the blank prompt is refused before
    // the model is asked. That is why three requests are expected below and not four.
    fakes.model->add_turn({Delta{"Сделал"}, Done{"end_turn"}});
    fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
    run_to_end(Json{{"vision", true}});

    const Json blank = result_of("ag0");
    EXPECT_EQ(blank["content"], "не задано поле «prompt»");
    EXPECT_EQ(blank.value("is_error", false), true);
    // The blank prompt's call was still shown as running.
    const auto running = texts("running");
    EXPECT_NE(std::find(running.begin(), running.end(), R"({"type":"running","chatId":"c1","msgId":"m1","id":"ag0"})"),
              running.end());

    const auto requests = fakes.model->requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto parent_tools = test::tool_names_of(requests[0]);
    // The parent must really have these tools; otherwise their absence from the sub-agent's list
    // would prove nothing.
    for (const char* name : {"Agent", "mcp__fast__ping", "Computer"})
        EXPECT_NE(std::find(parent_tools.begin(), parent_tools.end(), name), parent_tools.end()) << name;
    const Json& sub = requests[1];
    for (const auto& name : test::tool_names_of(sub)) {
        EXPECT_NE(name, "Agent");
        EXPECT_NE(name, "Computer");
        EXPECT_FALSE(name.starts_with("mcp__")) << name;
    }
    // A single message means the parent's conversation is not handed on; the sub-agent sees its
    // prompt and nothing else.
    ASSERT_EQ(sub["messages"].size(), 1u) << dump_compact(sub["messages"]);
    EXPECT_EQ(sub["messages"][0]["role"], "user");
    // The search includes the JSON quotes, so a prompt trimmed on either side would not match.
    EXPECT_NE(dump_compact(sub["messages"][0]).find(R"("  x  ")"), std::string::npos) << dump_compact(sub["messages"]);

    const std::string system = sub.value("system", "");
    // The expected order is role, base prompt, then project instructions, with a blank line after
    // each of the first two. The search for the AGENTS.md text starts at the end of this head, so
    // finding it earlier would not count.
    const std::string head = std::string(general_role) + "\n\n"
                             + base_system_prompt(project.path().string(), PermissionMode::default_mode) + "\n\n";
    EXPECT_TRUE(system.starts_with(head)) << system;
    EXPECT_NE(system.find("Правило проекта: отвечай кратко.", head.size()), std::string::npos) << system;
}

// Follows one sub-run with text, reasoning, a server tool and two ordinary tools, and checks each
// place it could show: the window events, the stored result with its meta, and the chat's own
// blocks.
TEST_F(SubagentDispatchTest, ToolCallsShowAsOutputLinesAndNothingElseReachesTheWindows)
{
    fakes.model->add_turn({agent_call("ag1", {{"prompt", "Найди"}}), Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Смотрю"}, Reasoning{"думаю"},
                           Server{Json::parse(R"({"type":"server_tool_use","id":"w1","name":"web_search","input":{"query":"kavra"}})")},
                           ToolUse{"s1", "Read", {{"file_path", "a.txt"}}},
                           ToolUse{"s2", "Grep", {{"pattern", "TODO"}}}, Usage{40, 7}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Нашёл всё"}, Usage{60, 9}, Done{"end_turn"}});
    fakes.model->add_turn({Delta{"Итог"}, Done{"end_turn"}});
    run_to_end();
    EXPECT_EQ(last("end"), R"({"type":"end","chatId":"c1","msgId":"m1","status":"done","error":null,"notes":[]})");
    EXPECT_EQ(arm_calls(), (std::vector<std::string>{R"(Read {"file_path":"a.txt"})", R"(Grep {"pattern":"TODO"})"}));

    // Between the Agent call's start and its result only the two progress lines go out.
    const auto all = texts();
    const auto running = std::find(all.begin(), all.end(), R"({"type":"running","chatId":"c1","msgId":"m1","id":"ag1"})");
    ASSERT_NE(running, all.end());
    // Searches from the running event onward, so the first tool_result block found is the one that
    // closes the Agent call.
    const auto result = std::find_if(running, all.end(), [](const std::string& e) {
        return e.starts_with(R"({"type":"block")") && e.find("tool_result") != std::string::npos;
    });
    ASSERT_NE(result, all.end());
    // The range excludes both end points. Each call becomes one output line under the Agent call's
    // id, in the order the blocks came, server search included; the text and the reasoning produce
    // no event.
    EXPECT_EQ(std::vector<std::string>(running + 1, result),
              (std::vector<std::string>{
                  R"({"type":"output","chatId":"c1","msgId":"m1","id":"ag1","text":"→ web_search kavra\n"})",
                  R"({"type":"output","chatId":"c1","msgId":"m1","id":"ag1","text":"→ Read a.txt\n"})",
                  R"({"type":"output","chatId":"c1","msgId":"m1","id":"ag1","text":"→ Grep TODO\n"})",
              }));
    for (const auto& event : all) {
        // The call's own result carries the sub-run's blocks as its meta; nothing else does.
        if (event.find(R"("tool_use_id":"ag1")") != std::string::npos)
            continue;
        EXPECT_EQ(event.find("Смотрю"), std::string::npos) << event;
        EXPECT_EQ(event.find("\"s1\""), std::string::npos) << event;
    }

    const Json stored = result_of("ag1");
    EXPECT_EQ(stored["content"], "Нашёл всё");
    const Json& meta = stored["meta"];
    EXPECT_EQ(meta["calls"], 2);  // server tool calls are not the sub-agent's own
    // Usage is summed over the sub-agent's two turns: 40 + 60 tokens in and 7 + 9 out.
    EXPECT_EQ(meta["input"], 100);
    EXPECT_EQ(meta["output"], 16);
    // Null because no separate sub-agent model is set;
    // SubagentModelRunsWithoutReasoningInASmallerWindow covers the case where a name appears.
    EXPECT_EQ(meta["model"], Json());
    EXPECT_EQ(meta["type"], "general-purpose");
    ASSERT_TRUE(meta["steps"].is_array());
    // The closing text is kept as the last step as well as being the report.
    EXPECT_EQ(meta["steps"].back(), Json::parse(R"({"type":"text","text":"Нашёл всё"})"));
    // The chat holds the parent's blocks alone.
    std::vector<std::string> types;
    for (const Json& block : answer().blocks)
        types.push_back(block.value("type", ""));
    // A tool_use from the sub-agent's calls here would mean its blocks had leaked into the
    // conversation the parent continues from.
    EXPECT_EQ(types, (std::vector<std::string>{"tool_use", "tool_result", "text"}));
}

// Three calls in one parent turn cover a blank last text, no text at all and a model failure. The
// parent goes on after all three, so its own run still ends as done without an error.
TEST_F(SubagentDispatchTest, ReportIsTheLastNonBlankTextAndFailuresStayInTheCall)
{
    fakes.model->add_turn({agent_call("ag1", {{"prompt", "a"}}), agent_call("ag2", {{"prompt", "b"}}),
                           agent_call("ag3", {{"prompt", "c"}}), Done{"tool_use"}});
    // ag1: "Готово", a to-do list, then a blank text.
    fakes.model->add_turn({Delta{"Готово"},
                           ToolUse{"s1", "TodoWrite", {{"todos", Json::parse(R"([{"content":"шаг","status":"pending"}])")}}},
                           Done{"tool_use"}});
    // Whitespace alone does not count as a report, so the search goes back past this turn to
    // "Готово" from the one before.
    fakes.model->add_turn({Delta{"  \n "}, Done{"end_turn"}});
    // ag2: no text at all.
    fakes.model->add_turn({Done{"end_turn"}});
    // ag3: the model fails.
    fakes.model->add_turn({Failure{"boom"}});
    fakes.model->add_turn({Delta{"Дальше"}, Done{"end_turn"}});
    run_to_end();
    EXPECT_EQ(last("end"), R"({"type":"end","chatId":"c1","msgId":"m1","status":"done","error":null,"notes":[]})");
    EXPECT_EQ(answer().content, "Дальше");

    const Json done = result_of("ag1");
    EXPECT_EQ(done["content"], "Готово");
    EXPECT_FALSE(done.value("is_error", false));
    // The to-do call counts as a call although no recording arm handles it.
    EXPECT_EQ(done["meta"]["calls"], 1);
    const Json silent = result_of("ag2");
    // A sub-agent that ends without any text is marked as an error for the parent, yet its meta is
    // still filled in.
    EXPECT_EQ(silent["content"], "Субагент закончил без отчёта.");
    EXPECT_TRUE(silent.value("is_error", false));
    EXPECT_EQ(silent["meta"]["type"], "general-purpose");
    const Json failed = result_of("ag3");
    const std::string text = failed["content"].get<std::string>();
    EXPECT_TRUE(text.starts_with("Субагент остановился с ошибкой: ")) << text;
    // The model's own message must survive behind the fixed opening, so the parent can see why the
    // sub-agent stopped.
    EXPECT_NE(text.find("boom"), std::string::npos) << text;
    EXPECT_TRUE(failed.value("is_error", false));

    // The sub-agent's to-do list never reached the chat.
    EXPECT_TRUE(texts("todos").empty());
    EXPECT_FALSE(chat().meta.todos.has_value());
}

// Every scripted sub-agent turn asks for another tool, so only the step limit can end the sub-run.
TEST_F(SubagentDispatchTest, SixtyStepsEndTheSubagentWithTheStepNotice)
{
    fakes.model->add_turn({agent_call("ag1", {{"prompt", "долго"}}), Done{"tool_use"}});
    for (int i = 0; i < 60; ++i)
        fakes.model->add_turn({Delta{"шаг " + std::to_string(i)},
                               ToolUse{"s" + std::to_string(i), "Read", {{"file_path", "f" + std::to_string(i)}}},
                               Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Итог"}, Done{"end_turn"}});
    run_to_end();
    // One parent request, sixty from the sub-agent and the parent's closing one make 62. A limit
    // one step higher would let the sub-agent consume the parent's closing turn.
    EXPECT_EQ(fakes.model->calls(), 62u);
    const Json result = result_of("ag1");
    // Reaching the limit is not an error: the notice closes the report and the parent goes on.
    EXPECT_FALSE(result.value("is_error", false));
    EXPECT_TRUE(result["content"].get<std::string>().ends_with(
        "_Остановлено: больше 60 шагов подряд. Напишите «продолжай», если нужно идти дальше._"))
        << result["content"];
    EXPECT_EQ(result["meta"]["calls"], 60);
}

TEST_F(SubagentDispatchTest, SubagentModelRunsWithoutReasoningInASmallerWindow)
{
    AppSettings settings;
    settings.subagent_model = "p:m2";
    fakes.settings->set(settings);
    // The window shows where compaction starts: the sub-run's seam records it and fails.
    auto windows = std::make_shared<std::vector<std::uint64_t>>();
    LoopSeams seams = loop_seams();
    // A returned string counts as a failed compaction, and its text becomes the error in the Agent
    // result. The vector is shared so that the test can read what the stored lambda recorded.
    seams.compact_history = [windows](const CompactionRequest& request) -> asio::awaitable<std::optional<std::string>> {
        windows->push_back(request.params.context_window);
        co_return std::string("сжатие не вышло");
    };
    install(std::move(seams));
    fakes.model->add_turn({agent_call("ag1", {{"prompt", "a"}}), Done{"tool_use"}});
    // 100,000 tokens: past three quarters of 128,000, short of three quarters of 200,000.
    fakes.model->add_turn({ToolUse{"s1", "Read", {{"file_path", "a.txt"}}}, Usage{100000, 0}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Итог"}, Done{"end_turn"}});
    // The parent asks for reasoning and a 200,000 token window, so both differ from what the
    // sub-agent on m2 should get.
    run_to_end(Json{{"reasoning", true}, {"context", 200000}});
    EXPECT_EQ(last("end"), R"({"type":"end","chatId":"c1","msgId":"m1","status":"done","error":null,"notes":[]})");

    const auto requests = fakes.model->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["model"], "mdl");
    EXPECT_TRUE(requests[0].contains("thinking"));
    EXPECT_EQ(requests[1]["model"], "m2");
    EXPECT_FALSE(requests[1].contains("thinking")) << dump_compact(requests[1]);
    // One entry means that compaction was tried exactly once, with the smaller window: 100,000 is
    // over 96,000, three quarters of 128,000, but under 150,000, three quarters of 200,000.
    EXPECT_EQ(*windows, std::vector<std::uint64_t>{128000});
    const Json result = result_of("ag1");
    EXPECT_EQ(result["content"], "Субагент остановился с ошибкой: сжатие не вышло");
    EXPECT_EQ(result["meta"]["model"], "m2");
}

// Stops a run at a sub-agent's permission question, so that each test can resolve it in a
// different way: by a mode change, by a reply or by a stop.
class SubagentQuestionTest : public SubagentDispatchTest {
protected:
    // The parent hands over; its sub-agent asks before running Bash "make".
    void start_asking()
    {
        fakes.model->add_turn({agent_call("ag1", {{"prompt", "собери"}}), Done{"tool_use"}});
        fakes.model->add_turn({ToolUse{"sb1", "Bash", {{"command", "make"}}}, Done{"tool_use"}});
        fakes.model->add_turn({Delta{"Собрал"}, Done{"end_turn"}});
        fakes.model->add_turn({Delta{"Итог"}, Done{"end_turn"}});
        ASSERT_TRUE(start().ok());
        ASSERT_TRUE(wait_for("ask"));
        const Json ask = Json::parse(last("ask"));
        EXPECT_EQ(ask["chatId"], "c1");
        EXPECT_EQ(ask["msgId"], "m1");
        // The question goes out under the parent's chat and message but carries the sub-agent's
        // call id, and that id is what a reply has to name.
        EXPECT_EQ(ask["request"]["id"], "sb1");
        EXPECT_EQ(ask["request"]["tool"], "Bash");
    }
};

// No reply is sent. The sub-agent shares the parent's mode handle, so the change made on the chat
// settles the waiting question and Bash runs.
TEST_F(SubagentQuestionTest, SwitchingToBypassAnswersTheSubagentsQuestion)
{
    start_asking();
    ASSERT_TRUE(harness.invoke("agent_set_mode", {{"chatId", "c1"}, {"mode", "bypass"}}).ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(texts("answered"), std::vector<std::string>{R"({"type":"answered","chatId":"c1","msgId":"m1","id":"sb1"})"});
    EXPECT_EQ(arm_calls(), std::vector<std::string>{R"(Bash {"command":"make"})"});
    EXPECT_EQ(result_of("ag1")["content"], "Собрал");
}

TEST_F(SubagentQuestionTest, AlwaysAnswerStoresTheRuleInTheChat)
{
    start_asking();
    // The rule is taken from the question itself, so the test checks that the offered rule is
    // stored without fixing its wording.
    const std::string rule = Json::parse(last("ask"))["request"].value("rule", "");
    ASSERT_FALSE(rule.empty());
    ASSERT_TRUE(reply("sb1", "always").ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(last("end"), R"({"type":"end","chatId":"c1","msgId":"m1","status":"done","error":null,"notes":[]})");
    // The end event is not taken as proof that the rule is already in the chat, so the test pumps
    // until it appears.
    ASSERT_TRUE(harness.pump_until([&] { return !chat().meta.allow.empty(); }));
    EXPECT_EQ(chat().meta.allow, std::vector<std::string>{rule});
}

// Stopping while the question is open ends the parent as stopped, with no error, and the Bash arm
// is never reached. The remaining scripted turns stay unused.
TEST_F(SubagentQuestionTest, StopEndsTheParentStopped)
{
    start_asking();
    ASSERT_TRUE(stop().ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(last("end"), R"({"type":"end","chatId":"c1","msgId":"m1","status":"stopped","error":null,"notes":[]})");
    EXPECT_TRUE(arm_calls().empty());
    EXPECT_EQ(answer().status, "stopped");
}

TEST_F(SubagentDispatchTest, SubagentOfARemoteRunIsToldItsFolderIsOnTheServer)
{
    kavra::test::TempDir remote_home;
    fakes.remote = std::make_shared<kavra::test::LocalShRunner>(remote_home.path(), remote_home.path().string());
    install(loop_seams());
    chats::LocalChat remote_chat = chat();
    // The chat is saved with the ssh folder before the run starts, because the run takes its
    // working folder from the stored chat.
    remote_chat.meta.cwd = "ssh://deploy@build:2222/srv/app";
    ASSERT_TRUE(store().save_chat(remote_chat, std::nullopt));

    fakes.model->add_turn({agent_call("ag1", {{"prompt", "a"}}), Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Отчёт"}, Done{"end_turn"}});
    fakes.model->add_turn({Delta{"Итог"}, Done{"end_turn"}});
    run_to_end();
    const auto requests = fakes.model->requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string system = requests[1].value("system", "");
    EXPECT_TRUE(system.starts_with(std::string(general_role) + "\n\n")) << system;
    EXPECT_NE(system.find("Рабочая папка — на сервере deploy@build:2222"), std::string::npos) << system;
    // The local wording has a colon after "папка" and the remote one a dash, so this search cannot
    // match the remote sentence by accident.
    EXPECT_EQ(system.find("Рабочая папка: "), std::string::npos) << system;
}

// Checks the derived parameters without a run. The parent is filled with values that differ from
// what a sub-agent should end up with, so a field copied or dropped by mistake shows.
TEST(SubagentParams, SharesTheRunsHandlesAndLeavesOutWhatASubagentMayNotHave)
{
    RunParams parent = test::test_params();
    parent.reasoning = true;
    parent.context_window = 200000;
    parent.compact = "  пути  ";
    parent.instructions = "Инструкции проекта";
    parent.history = {llm::ChatMessage{"user", "старый вопрос", {}, {}}};
    parent.mode = std::make_shared<ModeWatch>(PermissionMode::plan);
    parent.initial_mode = PermissionMode::plan;
    parent.subagents = {SubagentDef{"reviewer", "", {}, "x"}};
    parent.skills = {SkillDef{"deploy", "d", "user", "/skills/deploy/SKILL.md"}};
    parent.allow = {"Read"};
    parent.desktop = kavra::test::FakeDesktopService().make_control();
    // An empty control here would let the later check that the sub-agent has no desktop pass
    // without proving anything.
    ASSERT_TRUE(parent.desktop);
    parent.max_steps = 5;
    parent.unattended = std::make_shared<const UnattendedFiles>();

    // The first case has no separate sub-agent model, so model, reasoning and window come from the
    // parent; the step limit does not, and 5 becomes 60.
    const RunParams same = subagent_params(parent, "  задача  ", "Роль", {"Read", "Bash"});
    EXPECT_EQ(same.max_steps, std::optional<std::uint32_t>(60));
    ASSERT_EQ(same.history.size(), 1u);
    EXPECT_EQ(same.history[0].role, "user");
    EXPECT_EQ(same.history[0].content, "  задача  ");
    EXPECT_TRUE(same.history[0].blocks.empty());
    EXPECT_EQ(same.allowed_tools, std::optional<std::vector<std::string>>({"Read", "Bash"}));
    EXPECT_EQ(same.system_extra, std::optional<std::string>("Роль\n\nИнструкции проекта"));
    EXPECT_EQ(same.instructions, parent.instructions);
    EXPECT_TRUE(same.subagents.empty());
    EXPECT_FALSE(same.compact);
    EXPECT_FALSE(same.mcp);
    EXPECT_FALSE(same.desktop);
    EXPECT_FALSE(same.subagent_model);
    // Compares the pointers: both runs hold the same mode object, and a copy would miss a mode
    // change made during the sub-run.
    EXPECT_EQ(same.mode, parent.mode);
    EXPECT_EQ(same.background_tasks, parent.background_tasks);
    // Scripts that the run's hooks start ask in a sub-agent too.
    EXPECT_EQ(same.unattended, parent.unattended);
    EXPECT_EQ(same.initial_mode, PermissionMode::plan);
    EXPECT_EQ(same.skills.size(), 1u);
    EXPECT_EQ(same.allow, parent.allow);
    EXPECT_EQ(same.model, "model-x");
    EXPECT_TRUE(same.reasoning);
    EXPECT_EQ(same.context_window, 200000u);

    llm::ProviderTarget other{*Url::parse("https://kavra.example/api/app/messages")};
    // With a model of its own the sub-agent also takes that model's provider and loses the
    // parent's reasoning, which is still on here.
    parent.subagent_model = ModelChoice{other, false, "m2", true};
    // Without project instructions the extra system text must be the role alone, with no trailing
    // blank line.
    parent.instructions.reset();
    const RunParams cheaper = subagent_params(parent, "задача", "Роль", {});
    EXPECT_EQ(cheaper.model, "m2");
    EXPECT_EQ(cheaper.provider.base_url.href(), other.base_url.href());
    EXPECT_TRUE(cheaper.service);
    EXPECT_FALSE(cheaper.reasoning);
    // The window is the smaller of the parent's and 128,000: 200,000 is cut to 128,000, while the
    // 64,000 set below stays as it is.
    EXPECT_EQ(cheaper.context_window, 128000u);
    EXPECT_EQ(cheaper.system_extra, std::optional<std::string>("Роль"));
    parent.context_window = 64000;
    EXPECT_EQ(subagent_params(parent, "задача", "Роль", {}).context_window, 64000u);
}

// Checks which blocks produce a progress line and how the line is built from arrow, name and input
// text.
TEST(SubagentProgressLine, ServerToolsShowTheirNameAndFirstInputText)
{
    struct Row {
        const char* name;
        Json block;
        std::optional<std::string> line;
    };
    // For a server tool only the first key in byte order counts: "allowed" comes before "query",
    // giving x. When that first value is not text the line does not move on to the next key, so
    // the url is left out. Missing parts become empty while the spaces around them stay, and
    // blocks that are not calls give no line.
    const std::vector<Row> rows = {
        {"tool call", Json::parse(R"({"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls -la"}})"),
         "→ Bash ls -la\n"},
        {"server tool, first key in byte order",
         Json::parse(R"({"type":"server_tool_use","name":"web_search","input":{"query":"кавра","allowed":"x"}})"),
         "→ web_search x\n"},
        {"server tool, first value not text",
         Json::parse(R"({"type":"server_tool_use","name":"web_fetch","input":{"a":1,"url":"u"}})"), "→ web_fetch \n"},
        {"server tool without name or input", Json::parse(R"({"type":"server_tool_use"})"), "→  \n"},
        {"text", Json::parse(R"({"type":"text","text":"x"})"), std::nullopt},
        {"result", Json::parse(R"({"type":"tool_result","tool_use_id":"t","content":"x"})"), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(subagent_progress_line(row.block), row.line);
    }
}

}  // namespace
}  // namespace kavra::agent
