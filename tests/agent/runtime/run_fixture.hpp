/*
 * Gives the runtime tests an application harness whose agent runs a body chosen by the test. A
 * test stores a chat, installs a body, starts a run by command and waits for events, which a
 * listener records in order under a mutex. Waiting pumps the main loop, and the recorded events
 * are never cleared, so counts cover the whole test.
 */
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "agent/runtime/run.hpp"
#include "agent/runtime/run_params.hpp"
#include "host/app.hpp"
#include "chats/chat_store.hpp"
#include "support/agent/fake_services.hpp"
#include "support/app_harness.hpp"

namespace kavra::agent {

// The real dispatcher with fake neighbour services and a recorder of "agent" events
// (type and payload text, as in-process listeners get them).
class RunFixture : public ::testing::Test {
protected:
    // What a run body takes and gives.
    using Params = std::shared_ptr<const RunParams>;
    using Host = std::shared_ptr<RunHost>;
    using State = std::shared_ptr<RunState>;
    using BodyResult = boost::asio::awaitable<std::optional<std::string>>;

    RunFixture()
    {
        // The same id is the default provider of start(), so tests need not name one.
        fakes.providers->add_local("p");
        listener_ = agent().listen([this](std::string_view type, const std::string& payload) {
            std::lock_guard held(mutex_);
            events_.emplace_back(std::string(type), payload);
        });
        // Installs the fake services with an empty body, so the agent has a service set before a
        // test picks its own.
        use_body({});
    }
    // The listener captures `this`, and events_ and mutex_ are destroyed before the harness that
    // owns the agent, so it has to be removed first.
    ~RunFixture() override { agent().unlisten(listener_); }

    Agent& agent() { return harness.app().state<Agent>(); }
    chats::LocalChats& store() { return harness.app().state<chats::LocalChats>(); }

    // Builds and installs a new service set around the body; call it before start().
    void use_body(RunBody body) { agent().set_services(fakes.make(std::move(body))); }

    void make_chat(const std::string& id, std::optional<std::string> cwd = std::nullopt,
                   std::vector<chats::LocalMessage> messages = {})
    {
        chats::LocalChat chat;
        chat.meta.id = id;
        chat.meta.title = "t";
        chat.meta.cwd = std::move(cwd);
        chat.messages = std::move(messages);
        // ASSERT returns from this helper alone: a failed save marks the test as failed, but the
        // caller goes on.
        ASSERT_TRUE(store().save_chat(chat, std::nullopt));
    }

    test::Outcome start(const std::string& chat, const std::string& msg, const std::string& model = "mdl",
                        Json options = nullptr, const std::string& provider = "p")
    {
        Json args = {{"chatId", chat}, {"msgId", msg}, {"providerId", provider}, {"model", model}};
        // Null options leave the key out of the command instead of sending a null.
        if (!options.is_null())
            args["options"] = std::move(options);
        return harness.invoke("agent_start", args);
    }

    std::vector<std::pair<std::string, std::string>> events()
    {
        harness.events();  // pumps the main loop once
        std::lock_guard held(mutex_);
        return events_;
    }
    std::vector<std::string> texts_of(std::string_view type)
    {
        std::vector<std::string> out;
        for (auto& [t, text] : events())
            if (t == type)
                out.push_back(text);
        return out;
    }
    // `count` is a total since the fixture was built: a test that has seen one "end" passes 2 to
    // wait for the next. Returns false if the pumping gives up first.
    bool wait_for(std::string_view type, std::size_t count = 1)
    {
        // Reads events_ directly because events() would pump the main loop again from inside this
        // pump.
        return harness.pump_until([&] {
            std::lock_guard held(mutex_);
            std::size_t n = 0;
            for (auto& e : events_)
                n += e.first == type;
            return n >= count;
        });
    }

    // A missing chat or message is recorded as a failure and an empty message is returned, so the
    // caller's later checks still run.
    chats::LocalMessage message(const std::string& chat, const std::string& msg)
    {
        auto loaded = store().get_chat(chat);
        EXPECT_TRUE(loaded);
        if (loaded)
            for (auto& m : loaded->messages)
                if (m.id == msg)
                    return m;
        ADD_FAILURE() << "no message " << msg;
        return {};
    }

    test::AppHarness harness;
    test::FakeAgentServices fakes;

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    Agent::ListenerId listener_ = 0;
};

// A body step that waits until the run is stopped.
inline boost::asio::awaitable<void> wait_forever()
{
    // The expiry is the largest time point there is, so in practice only cancelling the run ends
    // the wait.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace kavra::agent
