/*
 * Plays a scripted model answer into a sink and lets a test stop it at chosen points. Each call
 * takes the next turn under the lock, then walks its steps without it: events go to the sink,
 * gates suspend the call until released, and a hang step waits for cancellation. A gate hands each
 * waiter its own channel, which release signals.
 */
#include "support/agent/scripted_model.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavra::test {

namespace asio = boost::asio;

struct Gate::Impl {
    std::mutex mutex;
    bool released = false;
    bool reached = false;
    std::vector<std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>>> waiters;
};

Gate::Gate() : impl_(std::make_shared<Impl>()) {}
Gate::~Gate() = default;

void Gate::release()
{
    std::vector<std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>>> waiters;
    {
        std::lock_guard held(impl_->mutex);
        // Stays true for good, so one release also opens the gate for every later pass.
        impl_->released = true;
        waiters.swap(impl_->waiters);
    }
    for (auto& w : waiters)
        w->try_send(boost::system::error_code{});
}

bool Gate::reached() const
{
    std::lock_guard held(impl_->mutex);
    return impl_->reached;
}

asio::awaitable<void> Gate::pass()
{
    auto executor = co_await asio::this_coro::executor;
    // Room for one message matters: a release that lands after the channel is listed but before
    // the receive starts is buffered, not lost.
    auto channel = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(executor, 1);
    {
        std::lock_guard held(impl_->mutex);
        // Set under the same lock as the check below, so a test that sees it true knows the waiter
        // is already listed or the gate was open.
        impl_->reached = true;
        if (impl_->released)
            co_return;
        impl_->waiters.push_back(channel);
    }
    co_await channel->async_receive(asio::use_awaitable);
}

ScriptedModel::ScriptedModel(std::vector<ScriptTurn> turns) : turns_(std::move(turns)) {}

void ScriptedModel::add_turn(ScriptTurn turn)
{
    std::lock_guard held(mutex_);
    turns_.push_back(std::move(turn));
}

std::vector<Json> ScriptedModel::requests() const
{
    std::lock_guard held(mutex_);
    return requests_;
}

std::size_t ScriptedModel::calls() const
{
    std::lock_guard held(mutex_);
    return requests_.size();
}

asio::awaitable<void> ScriptedModel::stream(agent::ModelRequest request, agent::StreamSink sink)
{
    ScriptTurn turn;
    bool have = false;
    {
        std::lock_guard held(mutex_);
        // Recorded before the script is consulted, so calls past its end count as well.
        requests_.push_back(request.body);
        if (next_ < turns_.size()) {
            // A copy, since add_turn may reallocate the vector while this call is suspended.
            turn = turns_[next_++];
            have = true;
        }
    }
    if (!have) {
        sink(llm::event::Failure{"сценарий модели закончился"});
        co_return;
    }
    for (auto& step : turn) {
        if (auto* event = std::get_if<llm::StreamEvent>(&step)) {
            if (!sink(*event))
                co_return;
        } else if (auto* gate = std::get_if<std::shared_ptr<Gate>>(&step)) {
            co_await (*gate)->pass();
        } else {
            // This expiry is never reached; cancellation ends the wait with an exception that
            // leaves the coroutine.
            asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await forever.async_wait(asio::use_awaitable);
        }
    }
}

}  // namespace kavra::test
