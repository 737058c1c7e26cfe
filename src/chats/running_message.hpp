#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Which message a live agent run is writing, as the chat commands ask the agent runtime.
namespace kavra::chats {

// The agent runtime's side: the `msgId` of the chat's live run, or none. Holds the run
// registry's lock only for the look-up; never fails.
class RunningMessages {
public:
    virtual ~RunningMessages() = default;
    virtual std::optional<std::string> running_msg(std::string_view chat_id) const = 0;
};

// The state object registered at set-up. Until the agent runtime attaches its registry, no
// chat has a live run. Thread-safe; the lookup never runs while the chat store's lock is held
// by the same caller, so the two locks are never held together.
class RunningMessageSource {
public:
    void attach(std::shared_ptr<const RunningMessages> registry);
    std::optional<std::string> running_msg(std::string_view chat_id) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const RunningMessages> registry_;
};

}  // namespace kavra::chats
