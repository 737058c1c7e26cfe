/*
 * Tracks which run each chat holds, the read stamps of chats, the services in use and the queue of
 * outgoing events, each group under its own mutex. A start passes through reserve and then commit;
 * a reservation dropped before that gives the chat back through release, and remove_if_current
 * takes out a run that is over. Events go from emit into a queue, and a task posted to the main
 * thread drains it to the app and then to the listeners. Reservations and posted tasks hold a
 * plain pointer to the agent, so it must outlive both.
 */
#include "agent/agent.hpp"

#include "agent/runtime/agent_services.hpp"
#include "agent/runtime/run.hpp"
#include "agent/tools/read_stamps.hpp"
#include "host/app.hpp"

namespace kavra::agent {

Agent::Agent() = default;
Agent::~Agent() = default;

void Agent::set_services(std::shared_ptr<AgentServices> services)
{
    std::lock_guard held(services_mutex_);
    services_ = std::move(services);
}

// Hands out a shared handle, so a later set_services does not destroy the services a caller is
// still using.
std::shared_ptr<AgentServices> Agent::services() const
{
    std::lock_guard held(services_mutex_);
    return services_;
}

std::optional<std::string> Agent::running_msg(std::string_view chat_id) const
{
    std::lock_guard held(runs_mutex_);
    auto it = runs_.find(chat_id);
    if (it == runs_.end())
        return std::nullopt;
    return it->second.msg_id;
}

std::shared_ptr<Run> Agent::run_of(std::string_view chat_id) const
{
    std::lock_guard held(runs_mutex_);
    auto it = runs_.find(chat_id);
    if (it == runs_.end())
        return nullptr;
    return it->second.run;
}

std::vector<Agent::LiveRun> Agent::live_runs() const
{
    std::vector<LiveRun> out;
    std::lock_guard held(runs_mutex_);
    for (const auto& [chat, entry] : runs_)
        out.push_back(LiveRun{chat, entry.msg_id, entry.run});
    return out;
}

Agent::Reservation::Reservation(Agent& agent, std::string chat_id, std::uint64_t token)
    : agent_(&agent)
    , chat_id_(std::move(chat_id))
    , token_(token)
{
}

// The moved-from reservation is left with a null agent, so its commit and destructor do nothing
// and one object alone answers for the chat.
Agent::Reservation::Reservation(Reservation&& other) noexcept
    : agent_(std::exchange(other.agent_, nullptr))
    , chat_id_(std::move(other.chat_id_))
    , token_(other.token_)
{
}

Agent::Reservation::~Reservation()
{
    if (agent_)
        agent_->release(chat_id_, token_);
}

void Agent::Reservation::commit(std::shared_ptr<Run> run)
{
    if (!agent_)
        return;
    {
        std::lock_guard held(agent_->runs_mutex_);
        auto& entry = agent_->runs_[chat_id_];
        // The id is copied before the next line moves the run away, after which run is null.
        entry.msg_id = run->msg_id;
        entry.run = std::move(run);
        entry.token = 0;
    }
    agent_ = nullptr;
}

std::optional<Agent::Reservation> Agent::reserve(std::string_view chat_id, std::string msg_id)
{
    std::lock_guard held(runs_mutex_);
    if (runs_.find(chat_id) != runs_.end())
        return std::nullopt;
    std::uint64_t token = next_token_++;
    runs_.emplace(std::string(chat_id), Entry{nullptr, std::move(msg_id), token});
    // The optional is built by a move and the temporary dies while runs_mutex_ is still held. Its
    // null agent keeps the destructor from calling release, which would lock the same mutex again.
    return Reservation(*this, std::string(chat_id), token);
}

void Agent::release(const std::string& chat_id, std::uint64_t token)
{
    std::lock_guard held(runs_mutex_);
    auto it = runs_.find(chat_id);
    // A committed entry has a run, and another start has another token; both stay.
    if (it != runs_.end() && !it->second.run && it->second.token == token)
        runs_.erase(it);
}

void Agent::remove_if_current(std::string_view chat_id, std::uint64_t number)
{
    std::lock_guard held(runs_mutex_);
    auto it = runs_.find(chat_id);
    // A late call for run 4 leaves run 5 alone, and a start in progress, whose run is null, stays
    // too.
    if (it != runs_.end() && it->second.run && it->second.run->number == number)
        runs_.erase(it);
}

std::shared_ptr<ReadStamps> Agent::read_stamps(std::string_view chat_id)
{
    std::lock_guard held(stamps_mutex_);
    auto it = read_stamps_.find(chat_id);
    if (it != read_stamps_.end())
        return it->second;
    auto stamps = std::make_shared<ReadStamps>();
    read_stamps_.emplace(std::string(chat_id), stamps);
    return stamps;
}

void Agent::chat_deleted(std::string_view chat_id)
{
    std::shared_ptr<ReadStamps> dropped;
    {
        std::lock_guard held(stamps_mutex_);
        auto it = read_stamps_.find(chat_id);
        if (it == read_stamps_.end())
            return;
        dropped = std::move(it->second);
        read_stamps_.erase(it);
    }
    // The stamps themselves go outside the lock.
}

std::size_t Agent::read_stamps_count() const
{
    std::lock_guard held(stamps_mutex_);
    return read_stamps_.size();
}

Agent::ListenerId Agent::listen(Listener listener)
{
    std::lock_guard held(listeners_mutex_);
    auto id = next_listener_++;
    listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
    return id;
}

void Agent::unlisten(ListenerId id)
{
    std::lock_guard held(listeners_mutex_);
    listeners_.erase(id);
}

void Agent::notify_listeners(std::string_view type, const std::string& payload)
{
    // Calls are made on copied handles without the lock, so a listener may call listen or
    // unlisten. One removed meanwhile can still get this event.
    std::vector<std::shared_ptr<Listener>> copy;
    {
        std::lock_guard held(listeners_mutex_);
        for (auto& [id, fn] : listeners_)
            copy.push_back(fn);
    }
    for (auto& fn : copy)
        (*fn)(type, payload);
}

void Agent::emit(host::App& app, std::string_view type, std::string payload)
{
    bool first = false;
    {
        std::lock_guard held(queue_mutex_);
        first = queue_.empty();
        queue_.emplace_back(std::string(type), std::move(payload));
    }
    // Only the main thread drains, taking the queue whole and in order, so an event never
    // overtakes an earlier one; an extra drain finds the queue empty.
    if (first)
        app.main_thread().post([this, &app] { drain_events(app); });
}

void Agent::drain_events(host::App& app)
{
    // The loop goes round again for events that listeners emit while a batch is being delivered.
    for (;;) {
        std::vector<std::pair<std::string, std::string>> batch;
        {
            std::lock_guard held(queue_mutex_);
            if (queue_.empty())
                return;
            batch.swap(queue_);
        }
        for (auto& [type, payload] : batch) {
            app.emit_text("agent", payload);
            notify_listeners(type, payload);
        }
    }
}

}  // namespace kavra::agent
