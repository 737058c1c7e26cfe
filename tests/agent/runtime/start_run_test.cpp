/*
 * Drives the agent_start and agent_stop commands against scripted run bodies and checks three
 * views of the same run: the stored message, the emitted events and the agent's list of live runs.
 * A test usually makes a chat, installs a body with use_body, starts a run and waits for its "end"
 * event before reading results. Bodies that never finish keep a run live until it is stopped,
 * while bodies that copy their Params out let a test inspect what the start step assembled. Event
 * counts grow over a whole test, so loops wait for the n-th event rather than the next one.
 */
#include "agent/runtime/run_fixture.hpp"

#include <boost/asio/co_spawn.hpp>

#include <stdexcept>

#include "agent/runtime/start_run.hpp"
#include "agent/tools/file_ops.hpp"
#include "agent/tools/paths.hpp"
#include "host/power.hpp"
#include "platform/keep_awake.hpp"
#include "support/agent/local_sh_runner.hpp"

namespace kavra::agent {
namespace {

class StartRunTest : public RunFixture {};

TEST_F(StartRunTest, StartEmitsStartAndWritesTheStreamingMessageFirst)
{
    make_chat("c1");
    // This body never completes by itself, so the run stays live until agent_stop ends it and the
    // checks in between cannot race with a normal end.
    use_body([](Params, Host, State) -> BodyResult {
        co_await wait_forever();
        co_return std::nullopt;
    });
    // The model arrives padded with blanks and a tab but must be stored as "mdl", so it is trimmed
    // before the message is written.
    auto started = start("c1", "m1", "  mdl \t");
    ASSERT_TRUE(started.ok()) << started.error.value_or("");
    EXPECT_TRUE(started.result->is_null());
    // Read before waiting for any event: the streaming message has to be in the store by the time
    // the start command answers.
    auto m1 = message("c1", "m1");
    EXPECT_EQ(m1.status, "streaming");
    EXPECT_EQ(m1.model, "mdl");
    EXPECT_EQ(m1.role, "assistant");
    EXPECT_GT(m1.created_at, 0);
    ASSERT_TRUE(wait_for("start"));
    EXPECT_EQ(texts_of("start"), std::vector<std::string>{R"({"type":"start","chatId":"c1","msgId":"m1"})"});
    EXPECT_EQ(agent().running_msg("c1"), "m1");

    // Blank model fails first, even while a run lives; a second start fails on the live run.
    EXPECT_EQ(start("c1", "m2", "   ").error, "не выбрана модель");
    EXPECT_EQ(start("c1", "m2").error, "в этом чате уже идёт ответ — дождитесь его или остановите");

    ASSERT_TRUE(harness.invoke("agent_stop", {{"chatId", "c1"}}).ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(texts_of("end").back(),
              R"({"type":"end","chatId":"c1","msgId":"m1","status":"stopped","error":null,"notes":[]})");
    // Checked right after the "end" event, so the chat must no longer count as running once that
    // event can be seen.
    EXPECT_EQ(agent().running_msg("c1"), std::nullopt);
}

TEST_F(StartRunTest, FailedStartsLeaveNothingBehind)
{
    make_chat("c1");
    EXPECT_EQ(start("gone", "m1").error, "чат не найден — возможно, его удалили");
    // Here the chat exists and only the provider lookup fails, so the start has to undo its claim
    // on the chat. The checks below want no event, no stored message and no running entry.
    EXPECT_EQ(start("c1", "m1", "mdl", nullptr, "unknown").error, "провайдер не найден — возможно, его удалили");
    EXPECT_TRUE(events().empty());
    auto chat = store().get_chat("c1");
    ASSERT_TRUE(chat);
    EXPECT_TRUE(chat->messages.empty());
    EXPECT_EQ(agent().running_msg("c1"), std::nullopt);
    EXPECT_EQ(agent().running_msg("gone"), std::nullopt);
    // The chat was released: a good start now succeeds.
    EXPECT_TRUE(start("c1", "m1").ok());
    // No body was installed in this test and nothing stops the run, so it relies on the fixture's
    // own body finishing by itself.
    ASSERT_TRUE(wait_for("end"));
}

TEST_F(StartRunTest, RunBodiesEndWithTheirStatus)
{
    struct Row {
        const char* name;
        RunBody body;
        const char* status;
        // Empty means the run ended without an error: nothing is stored in the message and the
        // event carries a JSON null.
        std::optional<std::string> error;
    };
    std::vector<Row> rows;
    rows.push_back({"normal end", [](Params, Host, State) -> BodyResult { co_return std::nullopt; }, "done", {}});
    rows.push_back({"error text", [](Params, Host, State) -> BodyResult { co_return "x"; }, "error", "x"});
    rows.push_back({"exception",
                    [](Params, Host, State) -> BodyResult {
                        throw std::runtime_error("boom");
                        // Never reached, but a co_return is what makes this lambda a coroutine.
                        // Without it the exception would leave the plain call instead of passing
                        // through the coroutine's promise.
                        co_return std::nullopt;
                    },
                    "error", "ответ прервался: boom"});
    int n = 0;
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string chat = "c" + std::to_string(++n);
        make_chat(chat);
        use_body(row.body);
        ASSERT_TRUE(start(chat, "m1").ok());
        // Events of earlier rows stay recorded, so row n waits for n ends. Each run finishes
        // before the next starts, which makes back() the current row's event.
        ASSERT_TRUE(wait_for("end", n));
        auto stored = message(chat, "m1");
        EXPECT_EQ(stored.status, row.status);
        EXPECT_EQ(stored.error, row.error);
        Json end = *parse_json(texts_of("end").back());
        EXPECT_EQ(end["status"], row.status);
        EXPECT_EQ(end["error"], row.error ? Json(*row.error) : Json(nullptr));
    }
    // Index 1 is the second row, "error text", which ran in chat c2.
    EXPECT_EQ(texts_of("end")[1], R"({"type":"end","chatId":"c2","msgId":"m1","status":"error","error":"x","notes":[]})");
}

TEST_F(StartRunTest, StopKeepsTheBlocksWrittenSoFar)
{
    make_chat("c1");
    use_body([](Params, Host, State state) -> BodyResult {
        // The body only adds a block to the shared snapshot and never returns it. The text must
        // still reach the stored message as its content, "partial", when the run is stopped.
        state->with([](RunSnapshot& s) { s.blocks.push_back(Json{{"type", "text"}, {"text", "partial"}}); });
        co_await wait_forever();
        co_return std::nullopt;
    });
    ASSERT_TRUE(start("c1", "m1").ok());
    ASSERT_TRUE(harness.invoke("agent_stop", {{"chatId", "c1"}}).ok());
    // A repeated stop must also answer ok, whether or not the first has finished ending the run,
    // and must not produce a second "end" event.
    ASSERT_TRUE(harness.invoke("agent_stop", {{"chatId", "c1"}}).ok());
    ASSERT_TRUE(wait_for("end"));
    auto stored = message("c1", "m1");
    EXPECT_EQ(stored.status, "stopped");
    EXPECT_EQ(stored.content, "partial");
    EXPECT_EQ(texts_of("end").size(), 1u);
    EXPECT_TRUE(harness.invoke("agent_stop", {{"chatId", "nothing"}}).ok());
}

TEST_F(StartRunTest, TwoStartsAtOnceGiveOneRun)
{
    make_chat("c1");
    use_body([](Params, Host, State) -> BodyResult {
        co_await wait_forever();
        co_return std::nullopt;
    });
    // Many rounds give the two starts a chance to interleave in different ways, since a single
    // round could pass by luck.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Json args = {{"chatId", "c1"}, {"msgId", "m" + std::to_string(round)}, {"providerId", "p"}, {"model", "mdl"}};
        auto a = harness.start("agent_start", args);
        auto b = harness.start("agent_start", args);
        auto ra = harness.wait(a);
        auto rb = harness.wait(b);
        // The two bools add up as integers, so 1 means exactly one start won; 0 or 2 fails the
        // round.
        ASSERT_EQ(ra.ok() + rb.ok(), 1);
        auto failed = ra.ok() ? rb : ra;
        EXPECT_EQ(failed.error, "в этом чате уже идёт ответ — дождитесь его или остановите");
        ASSERT_TRUE(wait_for("start", static_cast<std::size_t>(round + 1)));
        ASSERT_TRUE(harness.invoke("agent_stop", {{"chatId", "c1"}}).ok());
        // The chat is free again only after the run has ended. Without this wait both starts of
        // the next round could be refused.
        ASSERT_TRUE(wait_for("end", static_cast<std::size_t>(round + 1)));
        // wait_for shows that the winner's event arrived; the exact count shows that the refused
        // start emitted none.
        ASSERT_EQ(texts_of("start").size(), static_cast<std::size_t>(round + 1));
    }
}

// A chat whose run is still starting (held here while its provider resolves) is busy: it is
// listed among the live runs, without a run yet, and then with the run it became.
TEST_F(StartRunTest, AStartInProgressIsAmongTheLiveRuns)
{
    make_chat("c1");
    use_body([](Params, Host, State) -> BodyResult {
        co_await wait_forever();
        co_return std::nullopt;
    });
    // Must come before the start, so that the provider lookup cannot complete until release() is
    // called.
    fakes.providers->hold();
    auto pending = harness.start("agent_start", {{"chatId", "c1"}, {"msgId", "m1"}, {"providerId", "p"}, {"model", "mdl"}});
    // Once the provider has been asked, the start is surely under way. Waiting for the command's
    // answer here would hang, because the lookup is still held.
    ASSERT_TRUE(harness.pump_until([&] { return !fakes.providers->asked().empty(); }));
    auto starting = agent().live_runs();
    ASSERT_EQ(starting.size(), 1u);
    EXPECT_EQ(starting[0].chat_id, "c1");
    EXPECT_EQ(starting[0].msg_id, "m1");
    EXPECT_FALSE(starting[0].run);

    fakes.providers->release();
    ASSERT_TRUE(harness.wait(pending).ok());
    auto live = agent().live_runs();
    ASSERT_EQ(live.size(), 1u);
    ASSERT_TRUE(live[0].run);
    EXPECT_EQ(live[0].run->msg_id, "m1");
    ASSERT_TRUE(harness.invoke("agent_stop", {{"chatId", "c1"}}).ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_TRUE(agent().live_runs().empty());
}

TEST_F(StartRunTest, StartDataOfTheRun)
{
    // Shared ownership lets the installed body keep using these. The mutex covers both the body's
    // push and the test's read, so neither depends on which thread the body runs on.
    auto captured = std::make_shared<std::vector<Params>>();
    auto mutex = std::make_shared<std::mutex>();
    use_body([captured, mutex](Params params, Host, State) -> BodyResult {
        std::lock_guard held(*mutex);
        captured->push_back(params);
        co_return std::nullopt;
    });
    test::write_file(harness.home() / "afile", "x");
    make_chat("c1", (harness.home() / "afile").string());
    AppSettings settings;
    settings.subagent_model = "p:sub";
    settings.memory = false;
    fakes.settings->set(settings);
    fakes.extensions->memory = "MEMORY";

    struct Row {
        const char* name;
        Json options;
        std::uint64_t window;
        PermissionMode mode;
    };
    // 16000 is the lowest context accepted: 15999 falls back to 128000, as does a missing value.
    // Mode names are case-sensitive, so "Plan" gives the default mode while "plan" is taken.
    const Row rows[] = {
        {"context below the floor", {{"context", 15999}}, 128000, PermissionMode::default_mode},
        {"context at the floor", {{"context", 16000}, {"mode", "plan"}}, 16000, PermissionMode::plan},
        {"absent context, capital mode", {{"mode", "Plan"}}, 128000, PermissionMode::default_mode},
        {"null options", nullptr, 128000, PermissionMode::default_mode},
    };
    std::size_t n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(start("c1", "m" + std::to_string(n), "mdl", row.options).ok());
        // The message id above uses n before this increment: the first row is m0 and waits for one
        // end.
        ASSERT_TRUE(wait_for("end", ++n));
        std::lock_guard held(*mutex);
        auto params = captured->back();
        EXPECT_EQ(params->context_window, row.window);
        EXPECT_EQ(params->initial_mode, row.mode);
        EXPECT_EQ(params->files->root(), user_home_dir()) << "a cwd that is a file runs in the home folder";
        EXPECT_EQ(params->system_extra, "MEMORY");
        ASSERT_TRUE(params->subagent_model);
        EXPECT_EQ(params->subagent_model->model, "sub");
        EXPECT_TRUE(params->local_client);
    }
    // The memory setting was off, and the start has to pass that on when it asks the extensions
    // for memory.
    EXPECT_EQ(fakes.extensions->memory_asks().back(), false);
    captured->clear();  // the parameters hold the services that hold this body
}

TEST_F(StartRunTest, SubagentSettingThatCannotResolveIsIgnored)
{
    auto captured = std::make_shared<Params>();
    use_body([captured](Params params, Host, State) -> BodyResult {
        *captured = params;
        co_return std::nullopt;
    });
    make_chat("c1");
    // In order: no colon, an empty provider, an unknown provider, a known provider with mdl, the
    // model name used by other tests here, and a padded pair. Only the last yields a subagent
    // model, with the blanks around "m2" removed.
    const char* settings_rows[] = {"pm", ":m", "q:m", "p:mdl", " p : m2 "};
    std::size_t n = 0;
    for (const char* value : settings_rows) {
        SCOPED_TRACE(value);
        AppSettings settings;
        settings.subagent_model = value;
        fakes.settings->set(settings);
        ASSERT_TRUE(start("c1", "m" + std::to_string(n)).ok());
        ASSERT_TRUE(wait_for("end", ++n));
        if (std::string(value) == " p : m2 ") {
            ASSERT_TRUE((*captured)->subagent_model);
            EXPECT_EQ((*captured)->subagent_model->model, "m2");
        } else {
            EXPECT_FALSE((*captured)->subagent_model);
        }
    }
    // Breaks an ownership cycle: the body owns this pointer, and the stored parameters lead back
    // to the body.
    captured->reset();
}

TEST_F(StartRunTest, ProjectHooksNeedTheTrustedFingerprint)
{
    auto captured = std::make_shared<Params>();
    use_body([captured](Params params, Host, State) -> BodyResult {
        *captured = params;
        co_return std::nullopt;
    });
    test::TempDir project;
    make_chat("c1", project.path().string());
    // One user hook and one project hook, so the counts below tell the cases apart: 1 is the user
    // hook alone, 2 means the project hook was added.
    fakes.extensions->user.entries.push_back(kavra::test::make_hook("Stop", "", "user"));
    fakes.extensions->project.hooks.entries.push_back(kavra::test::make_hook("Stop", "", "project"));
    fakes.extensions->project.fingerprint = "fp1";

    struct Row {
        const char* name;
        std::string trust;
        std::size_t hooks;
    };
    const Row rows[] = {
        {"not listed", "{}", 1},
        {"other fingerprint", Json{{project.path().string(), "fp0"}}.dump(), 1},
        {"same fingerprint", Json{{project.path().string(), "fp1"}}.dump(), 2},
    };
    std::size_t n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The file maps a project folder to a fingerprint. It is rewritten before every start, so
        // the last row passes only if a start sees the current contents, fp1, and not those of an
        // earlier row.
        test::write_file(harness.home() / "trusted-hooks.json", row.trust);
        ASSERT_TRUE(start("c1", "m" + std::to_string(n)).ok());
        ASSERT_TRUE(wait_for("end", ++n));
        EXPECT_EQ((*captured)->hooks.entries.size(), row.hooks);
        EXPECT_EQ((*captured)->files->root(), project.path());
    }
    captured->reset();
}

// Counts calls instead of touching the system's sleep state. The counters are atomic so that runs
// may call it from a thread other than the test's.
class CountingInhibitor final : public platform::SleepInhibitor {
public:
    std::atomic<int> holds{0};
    std::atomic<int> releases{0};
    void hold() override { ++holds; }
    void release() override { ++releases; }
};

TEST_F(StartRunTest, KeepAwakeEndsOnceWhenTwoRunsEndTogether)
{
    auto inhibitor = std::make_shared<CountingInhibitor>();
    harness.app().state<host::Power>().attach_inhibitor(inhibitor);
    AppSettings settings;
    settings.keep_awake = true;
    fakes.settings->set(settings);
    // Both runs wait at the gate, so they overlap for certain; opening it after the second start
    // lets them finish close together.
    auto gate = std::make_shared<test::Gate>();
    use_body([gate](Params, Host, State) -> BodyResult {
        co_await gate->pass();
        co_return std::nullopt;
    });
    make_chat("a");
    make_chat("b");
    ASSERT_TRUE(start("a", "m1").ok());
    ASSERT_TRUE(start("b", "m1").ok());
    gate->release();
    ASSERT_TRUE(wait_for("end", 2));
    // The second run must share the first one's hold, and the single release must have happened by
    // the time the second "end" is seen.
    EXPECT_EQ(inhibitor->holds.load(), 1);
    EXPECT_EQ(inhibitor->releases.load(), 1);
}

}  // namespace
}  // namespace kavra::agent

namespace kavra::agent {
namespace {

TEST_F(StartRunTest, RemoteFolderIsProbedAndServedByRemoteFiles)
{
    test::TempDir remote_home;
    auto runner = std::make_shared<test::LocalShRunner>(remote_home.path(), remote_home.path().string());
    fakes.remote = runner;
    auto captured = std::make_shared<Params>();
    use_body([captured](Params params, Host, State) -> BodyResult {
        *captured = params;
        co_return std::nullopt;
    });
    // The path contains a ".." step on purpose: /srv/../srv/app must reach the run as /srv/app.
    make_chat("c1", "ssh://deploy@build:2222/srv/../srv/app");
    ASSERT_TRUE(start("c1", "m1").ok());
    ASSERT_TRUE(wait_for("end"));
    ASSERT_TRUE((*captured)->remote);
    EXPECT_EQ((*captured)->remote->path, "/srv/app");
    EXPECT_FALSE((*captured)->files->is_local());
    // "~" must expand to the home the runner was given, not to the local user's home folder.
    EXPECT_EQ((*captured)->files->resolve("~/x"), remote_home.path() / "x");
    // The count is exact, so any further command sent through the runner during a start breaks
    // this check.
    EXPECT_EQ(runner->commands().size(), 4u) << "the four instruction files of the remote folder alone";
    captured->reset();

    // The probe's message must come back unchanged as the error of the start command.
    runner->fail_probe("ssh deploy@build:2222: нет папки /srv/app");
    EXPECT_EQ(start("c1", "m2").error, "ssh deploy@build:2222: нет папки /srv/app");
}

}  // namespace
}  // namespace kavra::agent
