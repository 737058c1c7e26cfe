#include "chats/running_message.hpp"

#include <utility>

namespace kavra::chats {

void RunningMessageSource::attach(std::shared_ptr<const RunningMessages> registry)
{
    std::lock_guard lock(mutex_);
    registry_ = std::move(registry);
}

std::optional<std::string> RunningMessageSource::running_msg(std::string_view chat_id) const
{
    std::shared_ptr<const RunningMessages> registry;
    {
        std::lock_guard lock(mutex_);
        registry = registry_;
    }
    // Asked outside our own lock: the registry takes its own.
    if (!registry)
        return std::nullopt;
    return registry->running_msg(chat_id);
}

}  // namespace kavra::chats
