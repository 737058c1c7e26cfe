#include "agent/runtime/run_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "agent/runtime/system_prompts.hpp"
#include "loop_fakes.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;
using test::RecordingHost;
using test::ScriptedModel;
using test::ScriptedTurn;

// Supplies no memory, skills, subagents or hooks of its own, so a prompt or hook run seen in a
// test comes from what that test put into the parameters.
class RecordingExtensions : public Extensions {
public:
    // One entry per hook run, in order: the hook entries passed in and the JSON input they were
    // given. Tests use its size to prove that hooks did or did not run.
    std::vector<std::pair<std::vector<HookEntry>, Json>> runs;
    // An event without an entry gets a default HookRun, which adds no context and does not block,
    // so a test that merely counts runs need not fill this in.
    std::map<std::string, HookRun> answers;  // by hook_event_name

    std::optional<std::string> memory_section(bool) override { return std::nullopt; }
    HookSet user_hooks() override { return {}; }
    HookSet plugin_hooks() override { return {}; }
    ProjectHooks project_hooks(const std::filesystem::path&) override { return {}; }
    std::vector<SkillDef> skills(const std::optional<std::string>&) override { return {}; }
    std::vector<SubagentDef> subagents(const std::optional<std::string>&) override { return {}; }
    boost::asio::awaitable<HookRun> run_hook(std::vector<HookEntry> entries, Json input, std::filesystem::path) override
    {
        // The event name has to be read here, before the next line moves the input into the
        // record.
        HookRun answer = answers[input.value("hook_event_name", "")];
        runs.emplace_back(std::move(entries), std::move(input));
        co_return answer;
    }
};

// One scripted tool handler: answers each call from a function of the call and counts them.
struct FakeTools {
    // Succeeds by default, so the loop's rules about failing calls stay out of the way unless a
    // test replaces this function.
    std::function<ToolOutcome(const ToolCall&)> answer = [](const ToolCall&) { return ToolOutcome::ok("готово"); };
    std::vector<ToolCall> calls;

    // The returned lambda keeps a pointer to this object, which must therefore outlive the handler
    // and stay where it is. The answer function is looked up at each call, so a test may replace
    // it after the fixture has already installed the handler.
    ToolCallHandler handler()
    {
        return [this](const ToolCallContext&, const ToolCall& call) -> boost::asio::awaitable<ToolOutcome> {
            calls.push_back(call);
            co_return answer(call);
        };
    }
};

class RunLoopTest : public ::testing::Test {
protected:
    // Sets up a plain interactive chat with one user message. The model and extensions are kept
    // both here and in the services, so that tests can script and inspect the same objects the
    // loop uses.
    RunLoopTest()
    {
        model = std::make_shared<ScriptedModel>();
        extensions = std::make_shared<RecordingExtensions>();
        params.chat_id = "c1";
        params.msg_id = "m1";
        params.model = "model-x";
        params.provider.format = llm::ApiFormat::anthropic;
        // Shared and changeable while the loop runs: a test can publish another mode from inside a
        // tool call and see the following request change.
        params.mode = std::make_shared<ModeWatch>(PermissionMode::default_mode);
        params.local_folder = "/home/u/p";
        // This single user message is also the prompt text that UserPromptSubmit hooks receive.
        // With no assistant message present, a manual compaction has nothing to work on.
        params.history = {llm::ChatMessage{"user", "Привет", {}, {}}};
        params.services = std::make_shared<AgentServices>();
        params.services->model = model;
        params.services->extensions = extensions;
        seams.handle_tool_call = tools.handler();
        // Imitates a compaction without calling the model. A context of 90000 gives a block with
        // tokensBefore 90000 and leaves the context at 0, so the loop sees that room was freed.
        seams.compact_history = [this](const CompactionRequest& request) -> boost::asio::awaitable<std::optional<std::string>> {
            // Counted before the error check, so failed attempts are included too.
            ++compactions;
            compaction_instructions.push_back(request.instructions);
            // A failure leaves the blocks and the context size untouched.
            if (compaction_error)
                co_return compaction_error;
            request.state.with([](RunSnapshot& s) {
                s.blocks.push_back(Json{{"type", "compaction"}, {"summary", "сводка"}, {"tokensBefore", s.context}});
                // Must come after the block is built, or tokensBefore would record 0.
                s.context = 0;
            });
            co_return std::nullopt;
        };
    }

    // Runs on the fixture's own state, so a second call would carry on from the blocks of the
    // first. Tests that need a clean start for another run create their own RunState.
    std::optional<std::string> run()
    {
        return test::run_to_end<std::optional<std::string>>([this] { return run_loop(params, host, state, seams); });
    }

    // Searches from the end and skips tool results, notes and compaction blocks, so it finds the
    // closing message even when something else follows it. Gives an empty string when there is no
    // text block.
    std::string last_text() const
    {
        const auto blocks = state.snapshot().blocks;
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
            if (it->value("type", "") == "text")
                return it->value("text", "");
        return {};
    }

    // Keeps the calls in the given order, which is also the order their results are expected in,
    // and closes the turn with the tool_use stop reason.
    static ScriptedTurn tool_turn(std::vector<ToolUse> uses)
    {
        ScriptedTurn turn({});
        for (auto& use : uses)
            turn.events.push_back(std::move(use));
        turn.events.push_back(Done{"tool_use"});
        return turn;
    }
    static ScriptedTurn text_turn(std::string text) { return ScriptedTurn{{Delta{std::move(text)}, Done{"end_turn"}}}; }

    std::shared_ptr<ScriptedModel> model;
    std::shared_ptr<RecordingExtensions> extensions;
    RunParams params = test::test_params();
    RecordingHost host;
    RunState state;
    FakeTools tools;
    LoopSeams seams;
    int compactions = 0;
    std::vector<std::string> compaction_instructions;
    // When set, the fake compaction fails with this text.
    std::optional<std::string> compaction_error;
};

// Pins down the simplest run. The two deltas are sent to the host separately but stored as one
// text block, and the context in the usage event is input plus output: 100 + 20 = 120. The run
// saves once, still as "streaming".
TEST_F(RunLoopTest, TextAnswerEndsAfterOneCallWithItsEvents)
{
    model->turns.push_back(ScriptedTurn{{Delta{"При"}, Delta{"вет"}, Usage{100, 20}, Done{"end_turn"}}});
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(host.events, (std::vector<std::string>{
                               R"({"type":"delta","chatId":"c1","msgId":"m1","text":"При"})",
                               R"({"type":"delta","chatId":"c1","msgId":"m1","text":"вет"})",
                               R"({"type":"usage","chatId":"c1","msgId":"m1","input":100,"output":20,"context":120})",
                           }));
    ASSERT_EQ(model->bodies.size(), 1u);
    const std::string system = test::system_of(model->bodies[0]);
    EXPECT_EQ(system, base_system_prompt("/home/u/p", PermissionMode::default_mode));
    EXPECT_NE(system.find("Система: Linux, оболочка bash"), std::string::npos);
    EXPECT_NE(system.find("Сегодня: " + today_utc() + " (UTC)"), std::string::npos);
    EXPECT_EQ(host.saved_statuses, std::vector<std::string>{"streaming"});
    EXPECT_EQ(Json(state.snapshot().blocks), Json::parse(R"([{"type":"text","text":"Привет"}])"));
}

// The system text is built from parts separated by blank lines, in a fixed order: base prompt,
// extra instructions, hook context. The hook's output is trimmed, so its surrounding spaces and
// newline must not reach the model.
TEST_F(RunLoopTest, SystemTextJoinsEnvironmentExtraAndHookContext)
{
    params.system_extra = "Инструкции";
    params.hooks.entries.push_back(kavra::test::make_hook("UserPromptSubmit"));
    extensions->answers["UserPromptSubmit"] = HookRun{"  контекст хука \n", std::nullopt};
    model->turns.push_back(text_turn("ок"));
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(test::system_of(model->bodies[0]), base_system_prompt("/home/u/p", PermissionMode::default_mode) +
                                                    "\n\nИнструкции\n\nСведения от хука пользователя:\nконтекст хука");
    ASSERT_EQ(extensions->runs.size(), 1u);
    EXPECT_EQ(extensions->runs[0].second,
              Json::parse(R"({"hook_event_name":"UserPromptSubmit","session_id":"c1","cwd":"/home/u/p","prompt":"Привет"})"));
}

// The prompt hook is consulted before the first request, so a refusal costs no model call. No turn
// is queued for that reason.
TEST_F(RunLoopTest, BlockingPromptHookEndsRunWithoutModelCall)
{
    params.hooks.entries.push_back(kavra::test::make_hook("UserPromptSubmit"));
    extensions->answers["UserPromptSubmit"] = HookRun{"", std::string("нельзя")};
    EXPECT_EQ(run(), "Хук остановил вопрос: нельзя");
    EXPECT_TRUE(model->bodies.empty());
}

// Guards against an endless exchange between the model and a hook that never agrees. Answers one
// to three are each refused and sent back to the model; the fourth ends the run without asking the
// hook, which makes four requests but three hook runs.
TEST_F(RunLoopTest, StopHookThatAlwaysBlocksRunsThreeTimes)
{
    params.hooks.entries.push_back(kavra::test::make_hook("Stop"));
    extensions->answers["Stop"] = HookRun{"", std::string("ещё не всё")};
    for (int i = 0; i < 4; ++i)
        model->turns.push_back(text_turn("шаг"));
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(model->bodies.size(), 4u);
    ASSERT_EQ(extensions->runs.size(), 3u);
    std::vector<bool> active;
    for (const auto& [entries, input] : extensions->runs)
        active.push_back(input["stop_hook_active"].get<bool>());
    // The flag tells the hook that the model is already continuing because of an earlier refusal,
    // so it is false just the first time.
    EXPECT_EQ(active, (std::vector<bool>{false, true, true}));
    const auto notes = host.events_of("block");
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], R"({"type":"block","chatId":"c1","msgId":"m1","block":{"text":"Хук «Stop»: ещё не всё","type":"note"}})");
    // The next request ends with the refusal as the user's text after the model's answer.
    const Json& messages = model->bodies[1]["messages"];
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2]["role"], "assistant");
    EXPECT_EQ(messages.back()["role"], "user");
    EXPECT_EQ(messages.back()["content"], "Хук «Stop»: ещё не всё") << messages.back().dump();
}

// A pause is not the end of an answer: the loop asks again at once, and the Stop hook runs once,
// after the second turn. The text of both turns joins into a single block, hence "ab" rather than
// "b".
TEST_F(RunLoopTest, PauseTurnGoesOnWithoutStopHooks)
{
    params.hooks.entries.push_back(kavra::test::make_hook("Stop"));
    model->turns.push_back(ScriptedTurn{{Delta{"a"}, Done{"pause_turn"}}});
    model->turns.push_back(text_turn("b"));
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(model->bodies.size(), 2u);
    EXPECT_EQ(extensions->runs.size(), 1u);
    EXPECT_EQ(last_text(), "ab");
}

// With a tool list and a step limit set, the configured hooks are ignored, the system text is the
// prepared one without the base prompt, and the request offers just the listed tools. Reaching the
// limit is a normal end: the run returns no error and explains itself in a closing text block.
TEST_F(RunLoopTest, SubAgentRunsNoHooksUsesPreparedTextAndStopsAtStepLimit)
{
    params.allowed_tools = std::vector<std::string>{"Read", "Glob"};
    params.max_steps = 60;
    params.system_extra = "Ты субагент.";
    params.hooks.entries.push_back(kavra::test::make_hook("UserPromptSubmit"));
    params.hooks.entries.push_back(kavra::test::make_hook("Stop"));
    // One turn more than the limit, so stopping after 60 requests is the loop's decision and not
    // the script running out. The calls succeed and differ in their input, which keeps the failure
    // rules from ending the run earlier.
    for (int i = 0; i < 61; ++i)
        model->turns.push_back(tool_turn({ToolUse{"t" + std::to_string(i), "Read", Json{{"file_path", std::to_string(i)}}}}));
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(model->bodies.size(), 60u);
    EXPECT_TRUE(extensions->runs.empty());
    EXPECT_EQ(test::system_of(model->bodies[0]), "Ты субагент.");
    EXPECT_EQ(test::tool_names_of(model->bodies[0]), (std::vector<std::string>{"Read", "Glob"}));
    EXPECT_EQ(last_text(), "\n\n_Остановлено: больше 60 шагов подряд. Напишите «продолжай», если нужно идти дальше._");
}

// Repeats are counted per call, not per step, so four identical failures inside one turn are
// enough to stop. The turn carries no Done event, and its calls are handled all the same.
TEST_F(RunLoopTest, SameFailingReadFourTimesInOneTurnStopsTheRun)
{
    tools.answer = [](const ToolCall& call) {
        return call.name == "Read" ? ToolOutcome::error("нет файла /x\nподробности") : ToolOutcome::ok("ок");
    };
    std::vector<ToolUse> uses;
    for (int i = 0; i < 4; ++i)
        uses.push_back(ToolUse{"r" + std::to_string(i), "Read", Json{{"file_path", "/x"}}});
    uses.push_back(ToolUse{"b", "Bash", Json{{"command", "ls"}}});
    model->turns.push_back(ScriptedTurn{{Delta{"Смотрю"}}});
    model->turns.front().events.insert(model->turns.front().events.end(), uses.begin(), uses.end());
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(model->bodies.size(), 1u);
    EXPECT_EQ(tools.calls.size(), 5u);  // the turn's remaining calls still run

    std::vector<std::string> contents;
    for (const auto& block : state.snapshot().blocks)
        if (block.value("type", "") == "tool_result")
            contents.push_back(block["content"].get<std::string>());
    ASSERT_EQ(contents.size(), 5u);
    EXPECT_EQ(contents[0], "нет файла /x\nподробности");
    // The first failure is passed on unchanged; from the second on, the hint with the running
    // count is appended. Here n is that count, so the result sits at index n - 1.
    for (int n = 2; n <= 4; ++n) {
        EXPECT_EQ(contents[n - 1], "нет файла /x\nподробности\n\nЭтот вызов с теми же данными уже " + std::to_string(n) +
                                       "-й раз завершается этой ошибкой — повтор ничего не даст. Исправь данные вызова по "
                                       "тексту ошибки или сделай иначе.");
    }
    // The closing text quotes just the first line of the error, leaving out the details on the
    // second.
    EXPECT_EQ(state.snapshot().blocks.back(),
              Json::parse(R"({"type":"text","text":"\n\n_Остановлено: модель 4 раза повторила один и тот же вызов Read с той же ошибкой — «нет файла /x». Напишите, что сделать иначе, или «продолжай»._"})"));
    EXPECT_EQ(host.saved_statuses.size(), 6u);  // after the call and after each result
}

// Three identical failures are enough to show the hint but stay below the four that would stop the
// run, so each row reaches its closing text turn. The Bash rows show that it is the unparsable
// input that makes a call count, not the tool's name.
TEST_F(RunLoopTest, RepeatRuleCountsOnlyListedToolsAndInvalidJson)
{
    struct Row {
        const char* name;
        ToolUse use;
        bool hinted;
    };
    const Row rows[] = {
        {"Bash is never hinted", ToolUse{"x", "Bash", Json{{"command", "false"}}}, false},
        {"invalid JSON counts for any tool", ToolUse{"x", "Bash", Json{{"__invalid_json", "{"}}}, true},
        {"Grep counts", ToolUse{"x", "Grep", Json{{"pattern", "("}}}, true},
        {"MCP tools do not count", ToolUse{"x", "mcp__s__t", Json::object()}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingHost fresh_host;
        RunState fresh_state;
        auto fresh_model = std::make_shared<ScriptedModel>();
        // The model is replaced for each row so that the scripted turns of one row cannot leak
        // into the next.
        params.services->model = fresh_model;
        tools.answer = [](const ToolCall&) { return ToolOutcome::error("ошибка"); };
        for (int i = 0; i < 3; ++i)
            fresh_model->turns.push_back(tool_turn({row.use}));
        fresh_model->turns.push_back(text_turn("всё"));
        EXPECT_EQ(test::run_to_end<std::optional<std::string>>(
                      [&] { return run_loop(params, fresh_host, fresh_state, seams); }),
                  std::nullopt);
        std::string last_result;
        for (const auto& block : fresh_state.snapshot().blocks)
            if (block.value("type", "") == "tool_result")
                last_result = block["content"].get<std::string>();
        // Checks the result of the third call, where a counted repeat must carry the number 3.
        EXPECT_EQ(last_result.find("3-й раз") != std::string::npos, row.hinted) << last_result;
    }
}

// The streak counts steps, not calls, and a step breaks it if at least one of its calls succeeds.
// If the mixed step did not reset the count, the run would stop after 20 requests instead of 26.
TEST_F(RunLoopTest, TwentyStepsOfFailingCallsStopAndOneSuccessResets)
{
    int step = 0;
    tools.answer = [&](const ToolCall& call) {
        return call.name == "TaskStop" ? ToolOutcome::ok("ок") : ToolOutcome::error("сбой " + std::to_string(step));
    };
    // Different inputs every time, so only the streak rule applies.
    for (int i = 0; i < 5; ++i)
        model->turns.push_back(tool_turn({ToolUse{"a" + std::to_string(i), "Bash", Json{{"command", std::to_string(i)}}}}));
    model->turns.push_back(tool_turn({ToolUse{"ok", "TaskStop", Json{{"task_id", "1"}}},
                                      ToolUse{"bad", "Bash", Json{{"command", "x"}}}}));
    // More failing turns than the 20 needed, so the run stops by the rule while turns are still
    // queued.
    for (int i = 0; i < 25; ++i)
        model->turns.push_back(tool_turn({ToolUse{"b" + std::to_string(i), "Bash", Json{{"command", "n" + std::to_string(i)}}}}));
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(model->bodies.size(), 26u);  // 5 failing, 1 mixed, then 20 failing
    EXPECT_EQ(last_text(), "\n\n_Остановлено: 20 шагов подряд все вызовы инструментов завершались ошибками — похоже, "
                           "модель застряла. Напишите, что сделать иначе, или «продолжай»._");
}

// Optional keys of a result block appear when the outcome has them: the failed call carries
// is_error, meta and image, while the plain success at the end has none of these keys.
TEST_F(RunLoopTest, ResultBlockCarriesErrorMetaAndImage)
{
    tools.answer = [](const ToolCall&) {
        ToolOutcome outcome = ToolOutcome::error("снимок", Json{{"denied", true}});
        outcome.attachment = chats::Attachment{"/att/a.jpg", "a.jpg", "image/jpeg", 42};
        return outcome;
    };
    model->turns.push_back(tool_turn({ToolUse{"t1", "Computer", Json{{"action", "screenshot"}}}}));
    tools.calls.clear();
    model->turns.push_back(text_turn("ok"));
    // Pretends that t1 is already running with live output, so the checks below can prove that
    // storing the result clears both.
    state.with([](RunSnapshot& s) {
        s.running = "t1";
        s.outputs["t1"] = "живой вывод";
    });
    EXPECT_EQ(run(), std::nullopt);
    const auto blocks = state.snapshot().blocks;
    ASSERT_GE(blocks.size(), 2u);
    // Index 0 holds the tool call and index 1 its result.
    EXPECT_EQ(blocks[1], Json::parse(R"({"type":"tool_result","tool_use_id":"t1","content":"снимок","is_error":true,
        "meta":{"denied":true},"image":{"path":"/att/a.jpg","name":"a.jpg","mime":"image/jpeg","size":42}})"));
    EXPECT_FALSE(state.snapshot().running);
    EXPECT_TRUE(state.snapshot().outputs.empty());

    tools.answer = [](const ToolCall&) { return ToolOutcome::ok("ок"); };
    RunState plain;
    model->turns.push_back(tool_turn({ToolUse{"t2", "Read", Json{{"file_path", "a"}}}}));
    model->turns.push_back(text_turn("ok"));
    test::run_to_end<std::optional<std::string>>([&] { return run_loop(params, host, plain, seams); });
    EXPECT_EQ(plain.snapshot().blocks[1], Json::parse(R"({"type":"tool_result","tool_use_id":"t2","content":"ок"})"));
}

// An overflow before any tool call is recoverable: the loop compacts the history and sends the
// request again, which makes two requests. The second turn reports no usage, so the context stays
// at the 0 left by the compaction.
TEST_F(RunLoopTest, OverflowWithoutToolCallsCompactsAndResends)
{
    state.with([](RunSnapshot& s) { s.context = 90000; });
    // The overflow is recognised from the wording of the failure. This and the following tests use
    // different wordings, one of them Russian, which must all be understood.
    model->turns.push_back(ScriptedTurn{{Failure{"Provider: Prompt is too long: 200000 tokens"}}});
    model->turns.push_back(text_turn("готово"));
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(compactions, 1);
    EXPECT_EQ(model->bodies.size(), 2u);
    EXPECT_EQ(state.snapshot().context, 0u);
}

// Once the turn holds a tool call, an overflow is no longer retried. The run ends with the
// provider's text, and the call is not carried out because its turn failed.
TEST_F(RunLoopTest, OverflowWithToolCallEndsRunAndToolNeverRuns)
{
    model->turns.push_back(ScriptedTurn{{ToolUse{"t", "Read", Json{{"file_path", "a"}}}, Failure{"context length exceeded"}}});
    EXPECT_EQ(run(), "context length exceeded");
    EXPECT_EQ(compactions, 0);
    EXPECT_TRUE(tools.calls.empty());
    EXPECT_EQ(host.saved_statuses.size(), 1u);  // the checkpoint comes before the error handling
}

// The context of 75001 is just above three quarters of 100000, so the history is compacted before
// the first request. If that request still overflows, compacting again at once would not help, and
// the error is returned. Automatic compaction passes empty instructions.
TEST_F(RunLoopTest, OverflowRightAfterAutomaticCompactionEndsRun)
{
    params.context_window = 100000;
    state.with([](RunSnapshot& s) { s.context = 75001; });
    model->turns.push_back(ScriptedTurn{{Failure{"Слишком длинный запрос"}}});
    EXPECT_EQ(run(), "Слишком длинный запрос");
    EXPECT_EQ(compactions, 1);
    EXPECT_EQ(compaction_instructions, std::vector<std::string>{""});
}

// The lower side of the same limit: exactly 75000 of 100000 does not trigger a compaction.
TEST_F(RunLoopTest, AutomaticCompactionOnlyAboveThreeQuarters)
{
    params.context_window = 100000;
    state.with([](RunSnapshot& s) { s.context = 75000; });
    model->turns.push_back(text_turn("ok"));
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(compactions, 0);
}

// Each of the first three overflows leads to a compaction and a new request; the fourth is
// returned as the error. That gives four requests, with two of the six queued turns left over.
TEST_F(RunLoopTest, OverflowCompactionsStopAfterThreeInARow)
{
    for (int i = 0; i < 6; ++i)
        model->turns.push_back(ScriptedTurn{{Failure{"maximum context length is 8192 tokens"}}});
    EXPECT_EQ(run(), "maximum context length is 8192 tokens");
    EXPECT_EQ(compactions, 3);
    EXPECT_EQ(model->bodies.size(), 4u);
}

// The user sees why the compaction failed, not the overflow message that led to it.
TEST_F(RunLoopTest, FailedCompactionEndsRunWithItsText)
{
    compaction_error = "сжатие контекста пока недоступно";
    model->turns.push_back(ScriptedTurn{{Failure{"too many tokens"}}});
    EXPECT_EQ(run(), "сжатие контекста пока недоступно");
}

// A set compact field turns the run into a compaction alone, with no model request in either case.
// Without an assistant message in the history, the run explains that there is nothing to compact
// and still ends normally; with one, the user's instructions are handed to the compaction
// unchanged.
TEST_F(RunLoopTest, ManualCompaction)
{
    params.compact = "про API";
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(compactions, 0);
    EXPECT_TRUE(model->bodies.empty());
    EXPECT_EQ(last_text(), "Сжимать пока нечего: в чате ещё нет ответов.");

    params.history.push_back(llm::ChatMessage{"assistant", "Ответ", {}, {}});
    RunState second;
    EXPECT_EQ(test::run_to_end<std::optional<std::string>>([&] { return run_loop(params, host, second, seams); }),
              std::nullopt);
    EXPECT_EQ(compaction_instructions, std::vector<std::string>{"про API"});
    // The confirmation comes after the compaction block, so it is the last block.
    EXPECT_EQ(second.snapshot().blocks.back()["text"],
              "История сжата: дальше модель видит краткое резюме разговора вместо него самого.");
    EXPECT_TRUE(model->bodies.empty());
}

// For the service account a 401 means that the session has ended, so the provider's text is
// replaced by a request to sign in again and the host is signed out once.
TEST_F(RunLoopTest, ServiceAccountLoginExpiredSignsOutAndEnds)
{
    params.service = true;
    model->turns.push_back(ScriptedTurn{{Failure{"Провайдер ответил ошибкой 401: нет сессии"}}});
    EXPECT_EQ(run(), "Вход в Кавра истёк — войдите снова (внизу слева)");
    EXPECT_EQ(host.sign_outs, 1);
}

// The error text is shown to the user and may quote the key. Keys of six or more characters are
// replaced wherever they occur, after the blanks around the configured key are trimmed; shorter
// ones are left in the text.
TEST_F(RunLoopTest, ApiKeyIsMaskedInTheRunError)
{
    struct Row {
        const char* name;
        const char* key;
        const char* failure;
        const char* error;
    };
    const Row rows[] = {
        {"nine characters", "sk-abcdef", "ключ sk-abcdef отклонён", "ключ *** отклонён"},
        {"exactly six characters", "abcdef", "ключ abcdef отклонён", "ключ *** отклонён"},
        {"every occurrence", "sk-abcdef", "sk-abcdef: ключ sk-abcdef отклонён", "***: ключ *** отклонён"},
        {"blanks around the key", "  sk-abcdef\n", "ключ sk-abcdef отклонён", "ключ *** отклонён"},
        // Too short to mask: it could be an ordinary word of the text.
        {"five characters", "abcde", "ключ abcde отклонён", "ключ abcde отклонён"},
        // Five characters in ten bytes: the length is counted in characters.
        {"five cyrillic letters", "ёжики", "ключ ёжики отклонён", "ключ ёжики отклонён"},
        {"no key", "", "ключ отклонён", "ключ отклонён"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        params.provider.api_key = row.key;
        model->turns.push_back(ScriptedTurn{{Failure{row.failure}}});
        // The host and parameters are shared by the rows, but each run needs an empty state of its
        // own.
        RunState fresh;
        auto text = test::run_to_end<std::optional<std::string>>([&] { return run_loop(params, host, fresh, seams); });
        EXPECT_EQ(text, std::string(row.error));
    }
}

// The user's interruption stops the stream early: the second delta is never needed, and a new
// request follows at once. What the model had thought so far is kept in the note.
TEST_F(RunLoopTest, SteeringCutsTextAndNextRequestCarriesTheNote)
{
    // The steering text arrives while the model streams plain text.
    host.on_has_steers = [&] {
        // A count of 2 means that the reasoning and the first delta have arrived. The other two
        // conditions make the text arrive just once: not while it is still waiting, and not after
        // it has been taken and turned into a note.
        if (model->events_delivered == 2 && host.steers.empty() && host.events_of("block").empty())
            host.steers.push_back("короче");
    };
    model->turns.push_back(ScriptedTurn{{Reasoning{"думаю"}, Delta{"Начало"}, Delta{" не дойдёт"}, Done{"end_turn"}}});
    model->turns.push_back(text_turn("Кратко."));
    EXPECT_EQ(run(), std::nullopt);
    ASSERT_EQ(model->bodies.size(), 2u);
    const auto deltas = host.events_of("delta");
    EXPECT_EQ(deltas.front(), R"({"type":"delta","chatId":"c1","msgId":"m1","text":"Начало"})");
    const auto notes = host.events_of("block");
    ASSERT_EQ(notes.size(), 1u);
    // Here wrote is true and in_reasoning false because visible text had already begun when the
    // interruption came.
    EXPECT_EQ(notes[0], R"({"type":"block","chatId":"c1","msgId":"m1","block":{"in_reasoning":false,"reasoning":"думаю","text":"короче","type":"note","wrote":true}})");
    EXPECT_NE(model->bodies[1].dump().find("короче"), std::string::npos);
}

TEST_F(RunLoopTest, SteeringAfterToolCallCutsNothing)
{
    // has_steers is not even asked once the turn holds a tool call.
    model->before_event = [&] {
        // The count runs on across turns, so it is 1 just after the tool call of the first turn
        // and the text is not queued again during the second.
        if (model->events_delivered == 1)
            host.steers.push_back("потом");
    };
    model->turns.push_back(ScriptedTurn{{ToolUse{"t", "Read", Json{{"file_path", "a"}}}, Delta{"ещё"}, Done{"tool_use"}}});
    model->turns.push_back(text_turn("всё"));
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(tools.calls.size(), 1u);
    // All three events of the first turn and both of the second were read, so nothing was cut.
    EXPECT_EQ(model->events_delivered, 3u + 2u);
    // The waiting text became a note at the start of the next step.
    bool note_seen = false;
    // A note made by cutting a stream has an in_reasoning key; its absence shows that this one was
    // added between steps.
    for (const auto& block : state.snapshot().blocks)
        note_seen = note_seen || (block.value("type", "") == "note" && !block.contains("in_reasoning"));
    EXPECT_TRUE(note_seen);
}

// Tools and system text are worked out anew for each request. The first is sent in plan mode and
// offers ExitPlanMode; the tool call then switches the mode, and the second request must have lost
// both the tool and the plan mode paragraph.
TEST_F(RunLoopTest, ModeChangeTakesEffectInTheNextRequest)
{
    params.mode->publish(PermissionMode::plan);
    tools.answer = [&](const ToolCall&) {
        params.mode->publish(PermissionMode::accept_edits);
        return ToolOutcome::ok("ок");
    };
    model->turns.push_back(tool_turn({ToolUse{"t", "Read", Json{{"file_path", "a"}}}}));
    model->turns.push_back(text_turn("done"));
    EXPECT_EQ(run(), std::nullopt);
    ASSERT_EQ(model->bodies.size(), 2u);
    auto first = test::tool_names_of(model->bodies[0]);
    auto second = test::tool_names_of(model->bodies[1]);
    EXPECT_NE(std::find(first.begin(), first.end(), "ExitPlanMode"), first.end());
    EXPECT_EQ(std::find(second.begin(), second.end(), "ExitPlanMode"), second.end());
    EXPECT_NE(test::system_of(model->bodies[0]).find("Сейчас режим плана"), std::string::npos);
    EXPECT_EQ(test::system_of(model->bodies[1]).find("Сейчас режим плана"), std::string::npos);
}

// A turn with neither text nor calls, and without a Done event, counts as a finished answer: it is
// neither an error nor a reason to ask again.
TEST_F(RunLoopTest, EmptyAnswerEndsNormally)
{
    model->turns.push_back(ScriptedTurn{{Usage{5, 0}}});
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(model->bodies.size(), 1u);
}

// A host whose every write blocks for a while, as a long chat file's rewrite does.
class SlowHost final : public RecordingHost {
public:
    // Sleeps on the thread itself instead of awaiting a timer, so the loop is held up for the
    // whole write. The number of blocks in the state handed over shows which step each save
    // captured.
    boost::asio::awaitable<void> save_message(std::string status, RunSnapshot state, std::optional<std::string>) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
        saved_statuses.push_back(std::move(status));
        saved_block_counts.push_back(state.blocks.size());
        co_return;
    }
};

// However long a write takes against the steps between them, every step is written when it
// happens: after the model call and after each result, so a killed program loses no step.
TEST_F(RunLoopTest, SlowWritesStillCheckpointEveryStep)
{
    SlowHost slow;
    constexpr std::size_t steps = 6;
    for (std::size_t i = 0; i < steps; ++i)
        model->turns.push_back(tool_turn({ToolUse{"t" + std::to_string(i), "Read", Json{{"file_path", std::to_string(i)}}}}));
    model->turns.push_back(text_turn("готово"));

    auto ended = test::run_to_end<std::optional<std::string>>([&] { return run_loop(params, slow, state, seams); });
    EXPECT_EQ(ended, std::nullopt);
    std::vector<std::size_t> expected;  // a call block, then its result, step after step
    // Each step adds two blocks and is saved after each of them, so six steps give the counts 1 to
    // 12, and the closing text gives 13.
    for (std::size_t i = 1; i <= 2 * steps; ++i)
        expected.push_back(i);
    expected.push_back(2 * steps + 1);  // the closing text
    EXPECT_EQ(slow.saved_block_counts, expected);
}

// Blocks before the last one changed in place after they were sent (here two tool results
// replaced) are sent as they are now: a kept result with its new text, a hidden one behind a
// note that counts the new text.
TEST_F(RunLoopTest, BlocksChangedInPlaceAreSentAsTheyAreNow)
{
    params.context_window = 16000;  // a budget of 50 000 bytes: the oldest results are hidden
    constexpr int steps = 9;
    tools.answer = [](const ToolCall& call) {
        std::string text = call.id + ":";
        // Pads the text to 8000 characters in total, id included. Nine such results make 72000
        // bytes, well over the budget, while the id at the start still tells them apart.
        text.resize(8000, 'a');
        return ToolOutcome::ok(std::move(text));
    };
    // Replaces the fixture's handler, because the edit has to happen during the last tool call: by
    // then the ninth request has gone out with the old texts and the tenth has not been built.
    seams.handle_tool_call = [&](const ToolCallContext&, const ToolCall& call) -> boost::asio::awaitable<ToolOutcome> {
        if (call.id == "t9") {
            // The blocks run call, result, call, result, ...: t1's result is the second, t7's the 14th.
            state.with([](RunSnapshot& s) {
                edit_block(s, 1)["content"] = std::string(9000, 'b');
                edit_block(s, 13)["content"] = "исправлено";
            });
        }
        co_return tools.answer(call);
    };
    for (int i = 1; i <= steps; ++i)
        model->turns.push_back(tool_turn({ToolUse{"t" + std::to_string(i), "Read", Json{{"file_path", std::to_string(i)}}}}));
    model->turns.push_back(text_turn("готово"));

    EXPECT_EQ(run(), std::nullopt);
    ASSERT_EQ(model->bodies.size(), static_cast<std::size_t>(steps + 1));
    // The ninth request, sent before the edit, is at index 8; the tenth, sent after it, is at
    // index 9.
    const std::string before = model->bodies[steps - 1].dump();
    const std::string after = model->bodies[steps].dump();
    EXPECT_NE(before.find("t7:aaa"), std::string::npos);
    // In the ninth request an old result is already hidden, and its note still gives the original
    // length of 8000.
    EXPECT_NE(before.find("8000 символов"), std::string::npos);
    // The old text of t7 must be gone, which would fail if the loop reused message text prepared
    // for an earlier request.
    EXPECT_EQ(after.find("t7:aaa"), std::string::npos);
    EXPECT_NE(after.find("исправлено"), std::string::npos);
    EXPECT_NE(after.find("[результат скрыт, чтобы сберечь контекст: 9000 символов"), std::string::npos);
}

}  // namespace
}  // namespace kavra::agent
