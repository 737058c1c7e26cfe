#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Which message a live agent run is writing, as the chat commands ask the agent runtime; and
// the word that a chat is gone, so the runtime lets go of what it kept for that chat.
namespace kavra::chats {

// The agent runtime's side. Each call holds the registry's own lock only for the look-up or
// the removal; none fails.
class RunningMessages {
public:
    virtual ~RunningMessages() = default;
    // The `msgId` of the chat's live run, or none.
    virtual std::optional<std::string> running_msg(std::string_view chat_id) const = 0;
    // The chat was deleted: what the runtime keeps per chat for its later runs goes with it.
    // A run still live in that chat keeps what it holds.
    virtual void chat_deleted(std::string_view chat_id) = 0;
};

// The state object registered at set-up. Until the agent runtime attaches its registry, no
// chat has a live run and a deletion tells no one. Thread-safe; neither call runs while the
// chat store's lock is held by the same caller, so the two locks are never held together.
class RunningMessageSource {
public:
    void attach(std::shared_ptr<RunningMessages> registry);
    std::optional<std::string> running_msg(std::string_view chat_id) const;
    void chat_deleted(std::string_view chat_id) const;

private:
    std::shared_ptr<RunningMessages> registry() const;

    mutable std::mutex mutex_;
    std::shared_ptr<RunningMessages> registry_;
};

}  // namespace kavra::chats
