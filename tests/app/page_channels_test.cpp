// A page lets go of a call's channel once the program holds it no longer: a long session would
// otherwise keep the handler of every call it ever made, and all that the handler holds.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "app/web_host.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "platform/desktop_shell.hpp"
#include "support/fake_desktop.hpp"

namespace kavra::test {
namespace {

// What reached the page, in order: "<id>:<message>" for a message, "<id>:closed" for a close.
class RecordingPage final : public platform::PageMessages {
public:
    bool send_text(const std::string& id, const std::string& json_text) override
    {
        add(id + ":" + json_text);
        return true;
    }
    void close(const std::string& id) override { add(id + ":closed"); }

    std::vector<std::string> seen()
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void add(std::string entry)
    {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(entry));
    }
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

class NoReply final : public platform::BridgeReply {
public:
    void resolve_text(std::string) override {}
    void reject(const std::string&) override {}
};

TEST(PageChannelsTest, TheChannelIsLetGoOfAfterItsLastMessageOnceItsLastHandleIsDropped)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    host::Dispatcher pages(desktop.app());
    // A reply-style command: its channel is held until the answer went.
    pages.add_reply("chat_title", [](host::Call&) -> Result<host::ReplyTask> {
        return host::ReplyTask([]() -> boost::asio::awaitable<Result<Json>> { co_return Json("заголовок"); });
    });
    // A reply-style command refused before its task: the channel goes with the refusal.
    pages.add_reply("provider_models", [](host::Call&) -> Result<host::ReplyTask> { return Error("нет ключа"); });
    // A stream-style command that takes its channel twice and lets the copies go one after the other.
    pages.add_async("llm_chat", [](host::Call& call) -> boost::asio::awaitable<Result<Json>> {
        auto first = call.channel("onEvent");
        auto second = call.channel("onEvent");
        if (!first || !second)
            co_return Error("нет канала");
        first->send(Json(1));
        *first = host::Channel();
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        second->send(Json(2));
        co_return Json(nullptr);
    });
    auto web_host = app::make_web_host(desktop.app(), pages);

    struct Row {
        const char* command;
        Json args;
        std::vector<std::string> seen;
    };
    const Row rows[] = {
        {"chat_title", Json{{"reply", Json{{"__channel", "1"}}}}, {R"(1:{"ok":true,"value":"заголовок"})", "1:closed"}},
        {"provider_models", Json{{"reply", Json{{"__channel", "2"}}}}, {"2:closed"}},
        {"llm_chat", Json{{"onEvent", Json{{"__channel", "3"}}}}, {"3:1", "3:2", "3:closed"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        auto page = std::make_shared<RecordingPage>();
        platform::BridgeRequest request;
        request.command = row.command;
        request.window = "main";
        request.body = row.args.dump();
        request.page = page;
        request.reply = std::make_shared<NoReply>();
        web_host->call(std::move(request));
        desktop.pump_until([&] { return page->seen().size() >= row.seen.size(); });
        EXPECT_EQ(page->seen(), row.seen);
    }
}

}  // namespace
}  // namespace kavra::test
