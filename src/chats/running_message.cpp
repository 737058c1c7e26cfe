/*
 * Keeps a replaceable shared pointer to the runtime's registry. Each call copies the pointer under
 * the mutex and uses the copy unlocked, so a concurrent attach cannot destroy the registry
 * mid-call. With none attached, look-ups give nullopt and deletions do nothing.
 */
#include "chats/running_message.hpp"

#include <utility>

namespace kavra::chats {

void RunningMessageSource::attach(std::shared_ptr<RunningMessages> registry)
{
    std::lock_guard lock(mutex_);
    registry_ = std::move(registry);
}

std::shared_ptr<RunningMessages> RunningMessageSource::registry() const
{
    std::lock_guard lock(mutex_);
    return registry_;
}

std::optional<std::string> RunningMessageSource::running_msg(std::string_view chat_id) const
{
    // Asked outside our own lock: the registry takes its own.
    auto registry = this->registry();
    if (!registry)
        return std::nullopt;
    return registry->running_msg(chat_id);
}

void RunningMessageSource::chat_deleted(std::string_view chat_id) const
{
    if (auto registry = this->registry())
        registry->chat_deleted(chat_id);
}

}  // namespace kavra::chats
