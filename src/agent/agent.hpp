#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chats/running_message.hpp"

namespace kavra::host {
class App;
}

namespace kavra::agent {

class Run;
class ReadStamps;
struct AgentServices;

// The agent runtime's registry: at most one live run per chat, the chats' read stamps and
// the run counter; also the services the runs use and the in-process listeners of the
// "agent" event. Every lock is held only for a short copy or change, never two at once.
class Agent final : public chats::RunningMessages {
public:
    Agent();
    ~Agent() override;

    // The neighbour services; set at set-up (tests replace them before starting runs).
    void set_services(std::shared_ptr<AgentServices> services);
    std::shared_ptr<AgentServices> services() const;

    // The msgId of the chat's live run, or of a start in progress.
    std::optional<std::string> running_msg(std::string_view chat_id) const override;
    // The chat's live run; none for no run and for a start still in progress.
    std::shared_ptr<Run> run_of(std::string_view chat_id) const;
    // A chat's live run, or its start in progress.
    struct LiveRun {
        std::string chat_id;
        std::string msg_id;
        std::shared_ptr<Run> run;  // null while the run is starting
    };
    // Every chat with a live run or a start in progress, by chat id: a chat that is only
    // starting is busy too, so nothing may treat it as idle (archive it, say).
    std::vector<LiveRun> live_runs() const;

    // A chat held for a start in progress. Dropping it without `commit` releases the chat.
    class Reservation {
    public:
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&&) = delete;
        ~Reservation();
        // Turns the reservation into the live run.
        void commit(std::shared_ptr<Run> run);

    private:
        friend class Agent;
        Reservation(Agent& agent, std::string chat_id, std::uint64_t token);
        Agent* agent_;
        std::string chat_id_;
        std::uint64_t token_;
    };
    // Reserves the chat for a start; none when a run or another start holds it.
    std::optional<Reservation> reserve(std::string_view chat_id, std::string msg_id);

    // Removes the chat's entry when it still holds the run with this number.
    void remove_if_current(std::string_view chat_id, std::uint64_t number);

    // The chat's read stamps, created empty on first use and kept until the chat is deleted,
    // so later runs of the chat share them.
    std::shared_ptr<ReadStamps> read_stamps(std::string_view chat_id);
    // Drops the deleted chat's read stamps; a run still live in it keeps its own handle.
    void chat_deleted(std::string_view chat_id) override;
    // How many chats have read stamps kept (for tests).
    std::size_t read_stamps_count() const;

    // The counter's value before its increment.
    std::uint64_t next_number() { return next_number_.fetch_add(1); }

    // In-process listeners of the "agent" event: they get the event's type beside its
    // compact payload text, on the main thread, in emission order.
    using Listener = std::function<void(std::string_view type, const std::string& payload)>;
    using ListenerId = std::uint64_t;
    ListenerId listen(Listener listener);
    void unlisten(ListenerId id);
    void notify_listeners(std::string_view type, const std::string& payload);

    // Emits one "agent" event from any thread: the events go through one FIFO into the main
    // loop, which hands each to the windows and then to the in-process listeners, so every
    // run's events keep their order. Never fails.
    void emit(host::App& app, std::string_view type, std::string payload);

private:
    void release(const std::string& chat_id, std::uint64_t token);

    struct Entry {
        std::shared_ptr<Run> run;   // null while starting
        std::string msg_id;         // of the run, or of the start in progress
        std::uint64_t token = 0;    // the reservation's token while starting
    };
    mutable std::mutex runs_mutex_;
    std::map<std::string, Entry, std::less<>> runs_;
    std::uint64_t next_token_ = 1;

    mutable std::mutex stamps_mutex_;
    std::map<std::string, std::shared_ptr<ReadStamps>, std::less<>> read_stamps_;

    std::atomic<std::uint64_t> next_number_{0};

    mutable std::mutex services_mutex_;
    std::shared_ptr<AgentServices> services_;

    void drain_events(host::App& app);
    std::mutex queue_mutex_;
    std::vector<std::pair<std::string, std::string>> queue_;  // type, payload

    std::mutex listeners_mutex_;
    std::map<ListenerId, std::shared_ptr<Listener>> listeners_;
    ListenerId next_listener_ = 1;
};

}  // namespace kavra::agent
