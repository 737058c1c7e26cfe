/*
 * Copies of a Channel share one Handle, whose lifetime pairs the transport's opened and closed
 * calls. Sends pass through it and give false when there is no handle or transport.
 */
#include "host/channel.hpp"

namespace kavra::host {

struct Channel::Handle {
    std::string id;
    std::shared_ptr<ChannelTransport> transport;

    // Runs on whichever thread drops the last copy.
    ~Handle()
    {
        if (transport)
            transport->closed(id);
    }
};

Channel::Channel(std::string id, std::shared_ptr<ChannelTransport> transport)
    : handle_(std::make_shared<Handle>())
{
    handle_->id = std::move(id);
    handle_->transport = std::move(transport);
    if (handle_->transport)
        handle_->transport->opened(handle_->id);
}

const std::string& Channel::id() const
{
    // Static, so the returned reference stays valid for a default-constructed Channel.
    static const std::string none;
    return handle_ ? handle_->id : none;
}

bool ChannelTransport::send_text(const std::string& id, const std::string& json_text)
{
    // Text that does not parse is not sent and gives false.
    auto value = parse_json(json_text);
    return value && send(id, *value);
}

bool Channel::send(const OrderedJson& message) const
{
    if (!handle_ || !handle_->transport)
        return false;
    return handle_->transport->send_text(handle_->id, dump_compact(message));
}

bool Channel::send_text(const std::string& json_text) const
{
    if (!handle_ || !handle_->transport)
        return false;
    return handle_->transport->send_text(handle_->id, json_text);
}

bool Channel::send(const Json& message) const
{
    if (!handle_ || !handle_->transport)
        return false;
    return handle_->transport->send(handle_->id, message);
}

}  // namespace kavra::host
