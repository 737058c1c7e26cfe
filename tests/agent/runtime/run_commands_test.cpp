/*
 * Sends the agent commands for replying, stopping, steering, switching mode and listing runs
 * against run bodies written for each test. A body holds its run open with a gate, a timer or an
 * unanswered question; meanwhile the test sends commands, then reads the recorded events, the
 * stored message or the fake services. Where a body waits forever, the test has to stop the run
 * before it can wait for the end event.
 */
#include "agent/runtime/run_fixture.hpp"

#include "agent/runtime/run_commands.hpp"

#include <atomic>
#include <chrono>

namespace kavra::agent {
namespace {

class RunCommandsTest : public RunFixture {
protected:
    // A body that asks one question per entry of `requests`, keeping each reply.
    void asking_body(std::vector<Json> requests)
    {
        use_body([this, requests](Params, Host host, State) -> BodyResult {
            for (const auto& request : requests) {
                // The id is taken from the request itself, so agent_reply has to name that same
                // id.
                auto asking = host->ask(request, request["id"].get<std::string>());
                auto reply = co_await std::move(asking);
                // Taken only after the reply has arrived and released at the end of the iteration,
                // so the lock is not held while the coroutine is suspended.
                std::lock_guard held(replies_mutex);
                replies.push_back(reply);
            }
            co_await held_open();
            co_return std::nullopt;
        });
    }
    // Until `hold` is cleared, the body keeps the run going after its last answer.
    boost::asio::awaitable<void> held_open()
    {
        // Polls every 5 ms, so clearing `hold` needs no wake-up call and is noticed at the next
        // tick.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (hold) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }
    std::mutex replies_mutex;
    std::vector<Reply> replies;
    // False by default: a body then ends right after its last answer unless the test sets this
    // first.
    std::atomic<bool> hold{false};
};

TEST_F(RunCommandsTest, ReplyIsDeliveredOnce)
{
    make_chat("c1");
    fakes.attention->focused = true;
    // The run stays on after the answer, so the second answer meets the answered question rather
    // than a run that has already ended.
    hold = true;
    asking_body({Json{{"id", "q1"}, {"tool", "Bash"}}});
    ASSERT_TRUE(start("c1", "m1").ok());
    ASSERT_TRUE(wait_for("ask"));
    // While the question waits, the snapshot must list it, so that a window opened later can show
    // it.
    auto snapshot = runs_snapshot(agent());
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0]["state"]["asks"].size(), 1u);

    Json reply = {{"decision", "allow"}, {"note", "ok"}};
    auto first = harness.invoke("agent_reply", {{"chatId", "c1"}, {"id", "q1"}, {"reply", reply}});
    EXPECT_TRUE(first.ok()) << first.error.value_or("");
    EXPECT_EQ(harness.invoke("agent_reply", {{"chatId", "c1"}, {"id", "q1"}, {"reply", reply}}).error,
              "на этот запрос уже ответили");
    hold = false;
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(harness.invoke("agent_reply", {{"chatId", "c1"}, {"id", "q1"}, {"reply", reply}}).error,
              "ответ уже закончился");
    {
        std::lock_guard held(replies_mutex);
        // One stored reply shows that neither the repeated answer nor the one after the end
        // reached the body.
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].decision, "allow");
        EXPECT_EQ(replies[0].note, "ok");
    }
    EXPECT_EQ(texts_of("answered"), std::vector<std::string>{R"({"type":"answered","chatId":"c1","msgId":"m1","id":"q1"})"});
    EXPECT_TRUE(fakes.attention->shown().empty()) << "a focused window gets no notification";
    EXPECT_FALSE(harness.invoke("agent_reply", {{"chatId", "c1"}, {"id", "q1"}, {"reply", Json::object()}}).ok());
}

TEST_F(RunCommandsTest, UnfocusedQuestionsNotifyOnceAndStopDropsTheAnswer)
{
    make_chat("c1");
    // The tool name picks the notification text: Bash asks for permission, while AskUserQuestion
    // is a question to the user.
    asking_body({Json{{"id", "q1"}, {"tool", "Bash"}}, Json{{"id", "q2"}, {"tool", "AskUserQuestion"}}});
    ASSERT_TRUE(start("c1", "m1").ok());
    ASSERT_TRUE(wait_for("ask"));
    ASSERT_TRUE(harness.invoke("agent_reply", {{"chatId", "c1"}, {"id", "q1"}, {"reply", {{"decision", "deny"}}}}).ok());
    // The first ask stays recorded, so the second question is the second event of that type.
    ASSERT_TRUE(wait_for("ask", 2));
    // Stops the run while q2 still waits, so the body never resumes from that question.
    ASSERT_TRUE(harness.invoke("agent_stop", {{"chatId", "c1"}}).ok());
    ASSERT_TRUE(wait_for("end"));
    auto shown = fakes.attention->shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], (std::pair<std::string, std::string>{"Кавра ждёт разрешения",
                                                             "Откройте чат, чтобы разрешить или отклонить действие"}));
    EXPECT_EQ(shown[1], (std::pair<std::string, std::string>{"Кавра задаёт вопрос", "Откройте чат, чтобы ответить"}));
    EXPECT_EQ(texts_of("answered").size(), 1u) << "the stopped question is never answered";
    auto kinds = events();
    EXPECT_EQ(kinds.back().first, "end");
}

TEST_F(RunCommandsTest, SteeringTextsAndLeftoverNotes)
{
    // No run exists yet and blank text still gets its own error, so the text is checked before the
    // run is looked up.
    EXPECT_EQ(harness.invoke("agent_steer", {{"chatId", "c1"}, {"text", "   "}}).error, "пустое дополнение");
    EXPECT_EQ(harness.invoke("agent_steer", {{"chatId", "c1"}, {"text", "more"}}).error,
              "ответ уже закончился — отправьте как новый вопрос");
    make_chat("c1");
    auto gate = std::make_shared<test::Gate>();
    // This body never takes the steering texts, so both are still queued when it returns and come
    // back as notes in the end event, with "  first " trimmed to "first".
    use_body([gate](Params, Host, State) -> BodyResult {
        co_await gate->pass();
        co_return std::nullopt;
    });
    ASSERT_TRUE(start("c1", "m1").ok());
    EXPECT_EQ(harness.invoke("agent_steer", {{"chatId", "c1"}, {"text", "   "}}).error, "пустое дополнение");
    ASSERT_TRUE(harness.invoke("agent_steer", {{"chatId", "c1"}, {"text", "  first "}}).ok());
    ASSERT_TRUE(harness.invoke("agent_steer", {{"chatId", "c1"}, {"text", "second"}}).ok());
    gate->release();
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(texts_of("end").back(),
              R"({"type":"end","chatId":"c1","msgId":"m1","status":"done","error":null,"notes":["first","second"]})");
}

TEST_F(RunCommandsTest, ModeChangesWakeOnlyOnChange)
{
    // A chat without a run is not an error for this command.
    EXPECT_TRUE(harness.invoke("agent_set_mode", {{"chatId", "none"}, {"mode", "plan"}}).ok());
    make_chat("c1");
    use_body([](Params, Host, State) -> BodyResult {
        co_await wait_forever();
        co_return std::nullopt;
    });
    ASSERT_TRUE(start("c1", "m1", "mdl", {{"mode", "bypass"}}).ok());
    auto run = agent().run_of("c1");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->mode->current(), PermissionMode::bypass);
    // The version counts real changes of mode, which is what wakes those waiting on it.
    auto version = run->mode->version();
    ASSERT_TRUE(harness.invoke("agent_set_mode", {{"chatId", "c1"}, {"mode", "bypass"}}).ok());
    EXPECT_EQ(run->mode->version(), version) << "the same mode wakes nothing";
    // Mode names are case sensitive: "Plan" is not "plan" and falls back to the default mode.
    // Coming from bypass that is still a change, so the version rises by exactly one.
    ASSERT_TRUE(harness.invoke("agent_set_mode", {{"chatId", "c1"}, {"mode", "Plan"}}).ok());
    EXPECT_EQ(run->mode->current(), PermissionMode::default_mode);
    EXPECT_EQ(run->mode->version(), version + 1);
    ASSERT_TRUE(harness.invoke("agent_stop", {{"chatId", "c1"}}).ok());
    ASSERT_TRUE(wait_for("end"));
}

TEST_F(RunCommandsTest, RunsSnapshotKeepsItsKeyOrder)
{
    auto none = harness.invoke("agent_runs");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none.result, Json::array());
    make_chat("c1");
    use_body([](Params, Host, State state) -> BodyResult {
        state->with([](RunSnapshot& s) {
            s.blocks.push_back(Json{{"type", "text"}, {"text", "hi"}});
            s.outputs["t1"] = "out";
            s.running = "t1";
            s.input = 3;
        });
        co_await wait_forever();
        co_return std::nullopt;
    });
    ASSERT_TRUE(start("c1", "m1").ok());
    // The start command may return before the body has run, so the test pumps until the block
    // shows up.
    ASSERT_TRUE(harness.pump_until([&] { return !runs_snapshot(agent())[0]["state"]["blocks"].empty(); }));
    // Compared as text because the order matters: the members of the state keep the order they are
    // written in, while the keys inside a block come out sorted, "text" before "type".
    EXPECT_EQ(dump_compact(runs_snapshot(agent())),
              R"([{"chatId":"c1","msgId":"m1","state":{"blocks":[{"text":"hi","type":"text"}],"asks":[],)"
              R"("outputs":{"t1":"out"},"running":"t1","input":3,"output":0,"context":0}}])");
    auto through = harness.invoke("agent_runs");
    ASSERT_TRUE(through.ok());
    EXPECT_EQ((*through.result)[0]["msgId"], "m1");
    ASSERT_TRUE(harness.invoke("agent_stop", {{"chatId", "c1"}}).ok());
    ASSERT_TRUE(wait_for("end"));
}

TEST_F(RunCommandsTest, CutTurnNotesCarryTheTailOfTheReasoning)
{
    make_chat("c1");
    // One-byte "b" and two-byte "я" alternate, so 10000 characters take 15000 bytes and a cut
    // counted in bytes would differ from one counted in characters.
    std::string reasoning;
    for (int i = 0; i < 10000; ++i)
        reasoning += (i % 2) ? "я" : "b";
    // Shared with the body, which fills it inside the run; the test reads it only after the end
    // event.
    auto notes = std::make_shared<std::vector<Json>>();
    auto gate = std::make_shared<test::Gate>();
    use_body([gate, reasoning, notes](Params params, Host host, State state) -> BodyResult {
        // Held until both texts are queued, so that a single call takes them together.
        co_await gate->pass();
        // The blanks around the reasoning must go before the tail is cut; otherwise the final line
        // break would take one of the 6000 kept characters.
        inject_steers(*host, *state, params->chat_id, params->msg_id, "  " + reasoning + "\n", true);
        *notes = state->snapshot().blocks;
        co_return std::nullopt;
    });
    ASSERT_TRUE(start("c1", "m1").ok());
    ASSERT_TRUE(harness.invoke("agent_steer", {{"chatId", "c1"}, {"text", "one"}}).ok());
    ASSERT_TRUE(harness.invoke("agent_steer", {{"chatId", "c1"}, {"text", "two"}}).ok());
    gate->release();
    ASSERT_TRUE(wait_for("end"));
    ASSERT_EQ(notes->size(), 2u);
    const Json& first = (*notes)[0];
    EXPECT_EQ(first["type"], "note");
    EXPECT_EQ(first["text"], "one");
    EXPECT_EQ(first["in_reasoning"], false);
    EXPECT_EQ(first["wrote"], true);
    std::string tail = first["reasoning"];
    EXPECT_EQ(tail, "…" + reasoning.substr(reasoning.size() - 9000));  // 3000 "я" (2 bytes) + 3000 "b"
    // Only the first note of the batch carries the reasoning and the "wrote" mark, so the tail is
    // not repeated for each text.
    EXPECT_EQ((*notes)[1], (Json{{"type", "note"}, {"text", "two"}, {"in_reasoning", false}}));
    EXPECT_EQ(texts_of("block").size(), 2u);
    // The notes are empty here because the injected texts have already left the queue.
    EXPECT_EQ(texts_of("end").back(),
              R"({"type":"end","chatId":"c1","msgId":"m1","status":"done","error":null,"notes":[]})");
}

TEST_F(RunCommandsTest, FinalMessageFromBlocksAndCounts)
{
    make_chat("c1");
    use_body([](Params, Host host, State state) -> BodyResult {
        state->with([](RunSnapshot& s) {
            // With a thinking block and a tool call but no text block, the stored message gets
            // reasoning and an empty content.
            s.blocks.push_back(Json{{"type", "thinking"}, {"thinking", "hmm"}, {"signature", ""}});
            s.blocks.push_back(Json{{"type", "tool_use"}, {"id", "t"}, {"name", "Read"}, {"input", Json::object()}});
        });
        host->remember_rule("Read");
        host->remember_rule("Read");
        co_return std::nullopt;
    });
    ASSERT_TRUE(start("c1", "m1").ok());
    ASSERT_TRUE(wait_for("end"));
    auto m1 = message("c1", "m1");
    EXPECT_EQ(m1.content, "");
    EXPECT_EQ(m1.reasoning, "hmm");
    // No tokens were counted, so usage is absent rather than a set of zeros; below, a single
    // output token is enough to store all three counts.
    EXPECT_FALSE(m1.usage.has_value());
    EXPECT_EQ(m1.status, "done");
    // Rules are written in the background and may land after the end event, so the test pumps
    // until the first one is stored.
    ASSERT_TRUE(harness.pump_until([&] {
        auto chat = store().get_chat("c1");
        return chat && !chat->meta.allow.empty();
    }));
    // Both background writes have had their turn once the next save of the chat is through.
    make_chat("c2");
    use_body([](Params, Host, State state) -> BodyResult {
        state->add_tokens(0, 1);
        co_return std::nullopt;
    });
    ASSERT_TRUE(start("c2", "m1").ok());
    ASSERT_TRUE(wait_for("end", 2));
    EXPECT_EQ(message("c2", "m1").usage, (Json{{"input", 0}, {"output", 1}, {"context", 0}}));
    // The rule was remembered twice but must be stored once.
    EXPECT_EQ(store().get_chat("c1")->meta.allow, std::vector<std::string>{"Read"});
}

TEST_F(RunCommandsTest, DeletedChatStillEnds)
{
    make_chat("c1");
    auto gate = std::make_shared<test::Gate>();
    use_body([gate](Params, Host, State) -> BodyResult {
        co_await gate->pass();
        co_return std::nullopt;
    });
    ASSERT_TRUE(start("c1", "m1").ok());
    // The gate still holds the body, so the chat is gone before the run tries its final save.
    ASSERT_TRUE(store().delete_chat("c1"));
    testing::internal::CaptureStderr();
    gate->release();
    // The result is kept and asserted only after the captured text is fetched, because a failed
    // ASSERT would leave the test with stderr still captured.
    bool ended = wait_for("end");
    auto log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_NE(log.find("агент: не удалось сохранить ответ: чат не найден — возможно, его удалили\n"), std::string::npos)
        << log;
    // The failed save must not keep the chat occupied: its entry is released all the same.
    EXPECT_EQ(agent().running_msg("c1"), std::nullopt);
}

}  // namespace
}  // namespace kavra::agent
