/*
 * Builds an app with fake agent services, one stored chat and an event listener, and wraps the run
 * commands for tests. Commands go through the harness to the dispatcher; the events they cause
 * land in one list guarded by a mutex, which texts, last, asked and wait_for read. Stored results
 * are read back from the chat store instead. A test starts a run, waits for an event type and only
 * then looks at payloads or at the answer.
 */
#include "support/agent/agent_dispatch_fixture.hpp"

#include <chrono>

#include "host/app.hpp"

namespace kavra::test {

AgentDispatchTest::AgentDispatchTest(std::string question, Timing timing)
    : harness(AppHarness::Options{.timing = std::move(timing)})
{
    fakes.providers->add_local("p");
    // The type comes as a view, so it is copied into a string that can outlive the call.
    listener_ = agent().listen([this](std::string_view type, const std::string& payload) {
        std::lock_guard held(mutex_);
        events_.emplace_back(std::string(type), payload);
    });
    install(loop_seams());

    chats::LocalChat chat;
    chat.meta.id = "c1";
    chat.meta.title = "t";
    // The project folder is declared before the harness, so it exists by now and is removed only
    // after the app is gone.
    chat.meta.cwd = project.path().string();
    chats::LocalMessage message;
    message.id = "u1";
    message.role = "user";
    message.content = std::move(question);
    message.status = "done";
    chat.messages.push_back(std::move(message));
    EXPECT_TRUE(store().save_chat(chat, std::nullopt));
}

AgentDispatchTest::~AgentDispatchTest()
{
    // The event list and its mutex are destroyed before the harness. A listener left in place
    // could be called by the closing app and write to members that no longer exist.
    agent().unlisten(listener_);
}

agent::Agent& AgentDispatchTest::agent()
{
    return harness.app().state<agent::Agent>();
}

chats::LocalChats& AgentDispatchTest::store()
{
    return harness.app().state<chats::LocalChats>();
}

agent::LoopSeams AgentDispatchTest::loop_seams()
{
    agent::LoopSeams seams = agent::production_loop_seams(harness.app().timing(), &harness.app().runtime());
    seams.mcp_wait = std::chrono::milliseconds(200);
    return seams;
}

// Each call hands the agent a whole new set of services around the same fakes. The adjust function
// runs before the hand-over, so the agent does not see a half-changed set.
void AgentDispatchTest::install(agent::LoopSeams seams, const std::function<void(agent::AgentServices&)>& adjust)
{
    auto services = fakes.make(agent::make_run_body(std::move(seams)));
    if (adjust)
        adjust(*services);
    agent().set_services(std::move(services));
}

Outcome AgentDispatchTest::start(const std::string& provider, std::optional<Json> options)
{
    Json args{{"chatId", "c1"}, {"msgId", "m1"}, {"providerId", provider}, {"model", "mdl"}};
    if (options)
        args["options"] = std::move(*options);
    return harness.invoke("agent_start", std::move(args));
}

Outcome AgentDispatchTest::stop()
{
    return harness.invoke("agent_stop", {{"chatId", "c1"}});
}

// True means that the command was accepted, not that the run has ended; wait for its events before
// reading results.
bool AgentDispatchTest::start_run(const std::string& msg, const std::string& mode)
{
    return harness
        .invoke("agent_start",
                {{"chatId", "c1"}, {"msgId", msg}, {"providerId", "p"}, {"model", "mdl"}, {"options", {{"mode", mode}}}})
        .ok();
}

// Counts from 0 and does not wait: for asked(1), first wait for two "ask" events. A payload that
// is not JSON also gives null.
Json AgentDispatchTest::asked(std::size_t n)
{
    const std::vector<std::string> asks = texts("ask");
    if (n >= asks.size())
        return Json();
    auto event = parse_json(asks[n]);
    return event ? (*event)["request"] : Json();
}

bool AgentDispatchTest::refuse(const std::string& id)
{
    return harness.invoke("agent_reply", {{"chatId", "c1"}, {"id", id}, {"reply", {{"decision", "deny"}}}}).ok();
}

std::vector<std::string> AgentDispatchTest::texts(std::string_view type)
{
    // Called before the lock is taken, because an event recorded during this call needs the same
    // mutex, which is not recursive.
    harness.events();
    std::lock_guard held(mutex_);
    std::vector<std::string> out;
    for (const auto& [kind, payload] : events_)
        if (type.empty() || kind == type)
            out.push_back(payload);
    return out;
}

std::string AgentDispatchTest::last(std::string_view type)
{
    auto all = texts(type);
    return all.empty() ? std::string() : std::move(all.back());
}

// Counts from the start of the test, so a second run that asks once needs a count of 2. The lock
// is held only within one check, which lets the listener add events between checks.
bool AgentDispatchTest::wait_for(std::string_view type, std::size_t count)
{
    return harness.pump_until([&] {
        std::lock_guard held(mutex_);
        std::size_t seen = 0;
        for (const auto& event : events_)
            if (event.first == type)
                ++seen;
        return seen >= count;
    });
}

chats::LocalChat AgentDispatchTest::chat()
{
    auto loaded = store().get_chat("c1");
    EXPECT_TRUE(loaded);
    return loaded ? std::move(*loaded) : chats::LocalChat{};
}

chats::LocalMessage AgentDispatchTest::answer()
{
    // The loop binds to a member of the returned chat, which keeps the whole temporary chat alive
    // until the loop ends.
    for (auto& message : chat().messages)
        if (message.id == "m1")
            return message;
    ADD_FAILURE() << "no answer m1 in the chat";
    return {};
}

}  // namespace kavra::test
