/*
 * Exercises the agent's table of runs without a dispatcher. A chat is first reserved, which blocks
 * other starts, then a run is committed to the reservation, given a task, and finally removed by
 * its number. Stopping acts only on a run that already has a task.
 */
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/runtime/run.hpp"

namespace kavra::agent {
namespace {

class CountingAbort final : public AbortHandle {
public:
    int aborts = 0;
    void abort() override { ++aborts; }
};

std::shared_ptr<Run> make_run(Agent& agent, const std::string& chat, const std::string& msg)
{
    // The number is what remove_if_current compares, so each run takes a new one from the agent.
    return std::make_shared<Run>(chat, msg, "m", agent.next_number(),
                                 std::make_shared<ModeWatch>(PermissionMode::default_mode));
}

TEST(Registry, StopAbortsOnceAndOnlyASpawnedTask)
{
    Agent agent;
    // Stopping a chat that has no run must simply do nothing.
    stop_run(agent, "none");
    auto reservation = agent.reserve("c1", "m1");
    ASSERT_TRUE(reservation);
    EXPECT_EQ(agent.running_msg("c1"), "m1") << "a start in progress counts as running";
    EXPECT_FALSE(agent.run_of("c1")) << "and is not stopped";
    EXPECT_FALSE(agent.reserve("c1", "m2"));
    auto run = make_run(agent, "c1", "m1");
    reservation->commit(run);
    stop_run(agent, "c1");  // registered, no task yet: nothing to abort
    EXPECT_FALSE(run->aborted());
    auto abort = std::make_shared<CountingAbort>();
    run->set_task(abort);
    stop_run(agent, "c1");
    // The second stop must not reach the handle again, hence the count of one below.
    stop_run(agent, "c1");
    EXPECT_EQ(abort->aborts, 1);
    EXPECT_TRUE(run->aborted());
}

TEST(Registry, DroppedReservationReleasesTheChat)
{
    Agent agent;
    {
        // The reservation leaves this scope without a commit, and its destructor has to free the
        // chat.
        auto reservation = agent.reserve("c1", "m1");
        ASSERT_TRUE(reservation);
    }
    EXPECT_EQ(agent.running_msg("c1"), std::nullopt);
    EXPECT_TRUE(agent.reserve("c1", "m2"));
}

TEST(Registry, OlderRunEndLeavesTheNewerEntry)
{
    Agent agent;
    auto first = make_run(agent, "c1", "m1");
    agent.reserve("c1", "m1")->commit(first);
    auto second = make_run(agent, "c1", "m2");
    // The first run has to leave before "m2" can reserve the same chat.
    agent.remove_if_current("c1", first->number);
    agent.reserve("c1", "m2")->commit(second);
    // A late removal with the first run's number must miss, since the entry now holds the second
    // run.
    agent.remove_if_current("c1", first->number);
    EXPECT_EQ(agent.run_of("c1"), second);
    EXPECT_NE(first->number, second->number);
    agent.remove_if_current("c1", second->number);
    EXPECT_FALSE(agent.run_of("c1"));
    EXPECT_EQ(agent.read_stamps("c1"), agent.read_stamps("c1"));
}

TEST(Registry, QueuesAndQuestions)
{
    Agent agent;
    auto run = make_run(agent, "c1", "m1");
    EXPECT_TRUE(run->take_steers().empty());
    EXPECT_FALSE(run->has_steers());
    run->push_steer("a");
    EXPECT_TRUE(run->has_steers());
    EXPECT_EQ(run->take_steers(), std::vector<std::string>{"a"});
    EXPECT_EQ(run->deliver("nobody", Reply{"allow", {}, {}}), DeliverFailure::not_waiting);
}

}  // namespace
}  // namespace kavra::agent
