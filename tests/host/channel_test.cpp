/*
 * Checks how a Channel passes messages to its ChannelTransport and how its copies share one open
 * handle. Two fake transports record what reaches them, one taking parsed values and one taking
 * JSON text as well, so the same event shows which route it went by. The tests hold the transports
 * by shared_ptr and so can read the logs after the channels are gone.
 */
#include "host/channel.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kavra::host {
namespace {

// A transport that only takes free values, to exercise the default text path.
class ValueTransport : public ChannelTransport {
public:
    bool send(const std::string& id, const Json& message) override
    {
        sent.push_back(id + dump_compact(message));
        return accept;
    }
    void opened(const std::string& id) override { events.push_back("open " + id); }
    void closed(const std::string& id) override { events.push_back("close " + id); }

    std::vector<std::string> sent;
    std::vector<std::string> events;
    bool accept = true;
};

class TextTransport final : public ValueTransport {
public:
    bool send_text(const std::string& id, const std::string& json_text) override
    {
        texts.push_back(id + json_text);
        return true;
    }
    std::vector<std::string> texts;
};

TEST(ChannelTest, OrderedRecordsKeepTheirMemberOrderOnTransportsThatPassTextThrough)
{
    auto text = std::make_shared<TextTransport>();
    Channel channel("c1", text);
    OrderedJson event;
    event["type"] = "delta";
    event["text"] = "a";
    EXPECT_TRUE(channel.send(event));
    EXPECT_EQ(text->texts, std::vector<std::string>{R"(c1{"type":"delta","text":"a"})"});

    // This transport has no text path, so the event becomes a Json, whose objects sort their keys:
    // "text" now comes before "type".
    auto values = std::make_shared<ValueTransport>();
    Channel plain("c2", values);
    EXPECT_TRUE(plain.send(event));
    EXPECT_EQ(values->sent, std::vector<std::string>{R"(c2{"text":"a","type":"delta"})"});
}

TEST(ChannelTest, CopiesShareOneHandleThatClosesWithTheLastCopy)
{
    auto transport = std::make_shared<ValueTransport>();
    {
        Channel first("c1", transport);
        Channel second = first;
        // A refusal by the transport comes back as the result of send and leaves the handle open.
        transport->accept = false;
        EXPECT_FALSE(second.send(Json(1)));
        EXPECT_EQ(transport->events, std::vector<std::string>{"open c1"});
    }
    EXPECT_EQ(transport->events, (std::vector<std::string>{"open c1", "close c1"}));
    EXPECT_FALSE(Channel().send(Json(1)));
}

}  // namespace
}  // namespace kavra::host
