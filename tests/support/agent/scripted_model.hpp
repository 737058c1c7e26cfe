#pragma once

#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "agent/runtime/model_call_seam.hpp"

namespace kavra::test {

// A pause in a scripted answer that lasts until the test releases it. Thread-safe.
class Gate {
public:
    Gate();
    ~Gate();
    void release();
    bool reached() const;
    // Waits (cancellable) until released; marks the gate as reached first.
    boost::asio::awaitable<void> pass();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A step that waits until the call is cancelled (the run was stopped).
struct HangUntilCancelled {};

using ScriptStep = std::variant<llm::StreamEvent, std::shared_ptr<Gate>, HangUntilCancelled>;
using ScriptTurn = std::vector<ScriptStep>;

// The model seam played from a script: each call replays the next turn, event by event, and
// records the request body. Replaying stops as soon as the sink answers false. A call past
// the end of the script answers with one error event.
class ScriptedModel final : public agent::ModelCall {
public:
    explicit ScriptedModel(std::vector<ScriptTurn> turns = {});

    void add_turn(ScriptTurn turn);
    boost::asio::awaitable<void> stream(agent::ModelRequest request, agent::StreamSink sink) override;

    std::vector<Json> requests() const;
    std::size_t calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<ScriptTurn> turns_;
    std::size_t next_ = 0;
    std::vector<Json> requests_;
};

}  // namespace kavra::test
