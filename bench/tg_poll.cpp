// The Telegram poller: 1,000 "/status" updates from the owner, in batches of 100, through
// poll_updates and handle_update to a fake Bot API, each answered by one sendMessage, against
// one `curl` process making the same 1,010 requests (10 polls, 1,000 sends) to the same fake in
// the same run. Aim: at most 1.5x.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "background/telegram_poller.hpp"
#include "background/telegram_state.hpp"
#include "background/telegram_fake_bot_api.hpp"
#include "core/credentials.hpp"
#include "core/runtime.hpp"
#include "core/timing.hpp"
#include "support/bench_support.hpp"

namespace {

using namespace kavra;
using Clock = std::chrono::steady_clock;
constexpr int kBatches = 10;
constexpr int kBatch = 100;
constexpr std::int64_t kOwner = 501;
const std::string kToken = "123:ABC";

class InlineMainThread final : public app::MainThread {
public:
    void post(std::function<void()> work) override { work(); }
};

Json status_update(std::int64_t id)
{
    return Json{{"update_id", id},
                {"message",
                 {{"message_id", id},
                  {"from", {{"id", kOwner}, {"username", "owner"}}},
                  {"chat", {{"id", kOwner}, {"type", "private"}}},
                  {"text", "/status"}}}};
}

// Waits until `count` sendMessage calls arrived. The server's own wait sleeps until enough
// requests came (every batch takes at least one poll besides its sends); the record is copied
// only then, since copying it every millisecond would hold the server's lock and cost far more
// than the poller itself.
bool wait_sends(test::FakeBotApi& bot, std::size_t count, std::size_t polls)
{
    auto until = Clock::now() + std::chrono::seconds(60);
    std::size_t want = count + polls;
    while (Clock::now() < until) {
        if (!bot.server().wait_requests(want))
            continue;
        auto requests = bot.requests();
        std::size_t sends = 0;
        for (const auto& request : requests)
            sends += request.target.ends_with("/sendMessage") ? 1 : 0;
        if (sends >= count)
            return true;
        want = requests.size() + (count - sends);
    }
    return false;
}

double ours_seconds(const std::filesystem::path& home)
{
    test::FakeBotApi bot;
    Runtime runtime;
    app::App app(runtime, std::make_shared<InlineMainThread>());
    auto credentials = std::make_shared<Credentials>(home / ".credentials.json");
    if (!credentials->set_telegram_token(kToken))
        std::abort();
    app.manage(credentials);
    auto client = background::make_telegram_client(bot.base(), "bench", app.timing());
    if (!client)
        std::abort();
    auto telegram = std::make_shared<background::Telegram>(
        background::Telegram::Setup{
            .path = home / "telegram.json",
            .config = {},
            .api_base = bot.base(),
            .link_base = "https://t.example",
            .client = std::move(*client),
            .request_limit = app.timing().telegram_request_limit,
        },
        runtime.executor());
    app.manage(telegram);
    if (!telegram->bind_owner(kOwner, kOwner, std::string("owner")))
        std::abort();
    boost::asio::co_spawn(runtime.executor(), background::poll_updates(app), boost::asio::detached);

    auto start = Clock::now();
    std::int64_t id = 1;
    for (int batch = 1; batch <= kBatches; ++batch) {
        for (int i = 0; i < kBatch; ++i)
            bot.queue_update(status_update(id++));
        if (!wait_sends(bot, static_cast<std::size_t>(batch * kBatch), static_cast<std::size_t>(batch)))
            std::abort();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    runtime.stop();
    return seconds;
}

double peer_seconds(const std::filesystem::path& home)
{
    test::FakeBotApi bot;
    for (int id = 1; id <= kBatches * kBatch; ++id)
        bot.queue_update(status_update(id));
    const auto config = home / "curl.conf";
    {
        std::ofstream out(config);
        const std::string base = bot.base() + "/bot" + kToken + "/";
        bool first = true;
        // "next" goes between requests: a trailing one would start a request without an address.
        auto request = [&](const std::string& method, const Json& body) {
            if (!first)
                out << "next\n";
            first = false;
            out << "url = \"" << base << method << "\"\n"
                << "header = \"Content-Type: application/json\"\n"
                << "data-binary = " << Json(body.dump()).dump() << "\n"
                << "output = \"/dev/null\"\n";
        };
        for (int batch = 0; batch < kBatches; ++batch) {
            request("getUpdates", Json{{"offset", batch * kBatch + 1},
                                       {"timeout", 50},
                                       {"allowed_updates", {"message", "callback_query"}}});
            for (int i = 0; i < kBatch; ++i)
                request("sendMessage", Json{{"chat_id", kOwner},
                                            {"text", "Агент свободен · папка домашняя · режим «спрашивать»"},
                                            {"parse_mode", "HTML"},
                                            {"disable_web_page_preview", true}});
        }
    }
    const std::string command = "curl -s -K '" + config.string() + "'";
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::abort();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main()
{
    const auto home = bench::scratch_folder("tg-poll");
    double ours = ours_seconds(home);
    double peer = peer_seconds(home);
    std::printf("telegram poll: poller %.3f s, curl %.3f s, ratio %.2fx (aim <= 1.5x)\n", ours, peer, ours / peer);
    return 0;
}
