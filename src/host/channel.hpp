#pragma once

#include <memory>
#include <string>

#include "core/json.hpp"

namespace kavra::host {

// Where the messages of a channel go: a web view's bridge, or the test driver. Implementations
// are thread-safe and keep send order per channel.
class ChannelTransport {
public:
    virtual ~ChannelTransport() = default;
    // Delivers one message; false when the receiver has gone (the message is dropped).
    virtual bool send(const std::string& id, const Json& message) = 0;
    // Delivers one message given as JSON text, for records whose member order matters
    // ("type" first). Transports that pass text through keep that order; the default reads
    // the text back into a free value.
    virtual bool send_text(const std::string& id, const std::string& json_text);
    // Called when the back end takes a handle of a channel out of a command's arguments.
    virtual void opened(const std::string& id) { (void)id; }
    // Called when the last back-end handle of a channel is dropped.
    virtual void closed(const std::string& id) { (void)id; }
};

// A channel passed by the front end as a command argument (`reply`, `onEvent`). Copies share
// one handle; when the last copy is dropped the transport hears that the channel closed.
class Channel {
public:
    Channel() = default;
    Channel(std::string id, std::shared_ptr<ChannelTransport> transport);

    const std::string& id() const;
    bool valid() const { return handle_ != nullptr; }
    // Sends one message; false when the channel is closed or the window has gone.
    bool send(const Json& message) const;
    // The same for a record written in field order.
    bool send(const OrderedJson& message) const;
    // The same for a message already written as JSON text.
    bool send_text(const std::string& json_text) const;

private:
    struct Handle;
    std::shared_ptr<Handle> handle_;
};

// How a channel travels inside a JSON argument: {"__channel": "<id>"}.
inline constexpr const char* channel_marker_key = "__channel";

}  // namespace kavra::host
