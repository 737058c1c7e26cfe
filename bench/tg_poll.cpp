// The Telegram poller: 1,000 "/status" updates from the owner, in batches of 100, through
// poll_updates and handle_update to a fake Bot API, each answered by one sendMessage, against
// one `curl` process making the same 1,010 requests (10 polls, 1,000 sends) to the same fake in
// the same run. Aim: at most 1.5x. Both talk to bench/support's lean Bot API stand-in, which
// hands over each burst of 100 updates in one answer, as Telegram's default limit does.
// A smoke run handles one batch of 5, once.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <filesystem>
#include <vector>

#include "host/app.hpp"
#include "background/telegram_poller.hpp"
#include "background/telegram_state.hpp"
#include "core/credentials.hpp"
#include "core/runtime.hpp"
#include "core/timing.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/bot_api_peer.hpp"

namespace kavra::bench::tg_poll {

// A full run is 10 batches of 100 updates, 1,000 in all; a smoke run is 1 batch of 5.
const int kBatches = full_or_smoke(10, 1);
const int kBatch = full_or_smoke(100, 5);
// Used as both user id and chat id, since in a private Telegram chat the two are equal. The
// updates and bind_owner must agree on it for the sender to count as the owner.
constexpr std::int64_t kOwner = 501;
const std::string kToken = "123:ABC";

class InlineMainThread final : public host::MainThread {
public:
    void post(std::function<void()> work) override { work(); }
};

// One number serves as update_id and message_id, so callers must pass ids that do not repeat
// within a round.
Json status_update(std::int64_t id)
{
    return Json{{"update_id", id},
                {"message",
                 {{"message_id", id},
                  {"from", {{"id", kOwner}, {"username", "owner"}}},
                  {"chat", {{"id", kOwner}, {"type", "private"}}},
                  {"text", "/status"}}}};
}

// Covers the ids first to first + kBatch - 1. Callers start at batch * kBatch + 1, so full batches
// hold 1–100, 101–200 and so on, without gaps or overlaps.
std::vector<Json> status_batch(std::int64_t first)
{
    std::vector<Json> batch;
    for (int i = 0; i < kBatch; ++i)
        batch.push_back(status_update(first + i));
    return batch;
}

// Times one round on a fresh fake server, runtime and app. Set-up failures abort, because a round
// without a working bot has no meaningful time.
double ours_seconds(const std::filesystem::path& home)
{
    bench::BotApiPeer bot;
    Runtime runtime;
    host::App app(runtime, std::make_shared<InlineMainThread>());
    auto credentials = std::make_shared<Credentials>(home / ".credentials.json");
    if (!credentials->set_telegram_token(kToken))
        std::abort();
    // poll_updates receives nothing but the app, so the credentials, and the Telegram state below,
    // are handed to it before the poller starts.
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
    // Detached, so nobody receives the poller's result: if it ended early, that would show as
    // wait_sends running out of time. It starts before the clock with nothing queued, so its first
    // poll may already be waiting when the first batch arrives.
    boost::asio::co_spawn(runtime.executor(), background::poll_updates(app), boost::asio::detached);

    auto start = Clock::now();
    for (int batch = 0; batch < kBatches; ++batch) {
        bot.queue_updates(status_batch(batch * kBatch + 1));
        // The goal is cumulative: the third batch (index 2) waits for 300 sends. The next batch is
        // queued once every update so far has its answer.
        if (!bot.wait_sends(static_cast<std::size_t>((batch + 1) * kBatch), std::chrono::seconds(60)))
            std::abort();
    }
    // The clock is read before the runtime stops, so shutdown is not counted.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    runtime.stop();
    return seconds;
}

// The whole script of requests is fixed in advance, so all batches are queued and the config is
// written before the clock starts.
double peer_seconds(const std::filesystem::path& home)
{
    bench::BotApiPeer bot;
    for (int batch = 0; batch < kBatches; ++batch)
        bot.queue_updates(status_batch(batch * kBatch + 1));
    const auto config = home / "curl.conf";
    {
        // The inner block closes the stream, which flushes the file before curl reads it.
        std::ofstream out(config);
        const std::string base = bot.base() + "/bot" + kToken + "/";
        bool first = true;
        // "next" goes between requests: a trailing one would start a request without an address.
        auto request = [&](const std::string& method, const Json& body) {
            if (!first)
                out << "next\n";
            first = false;
            // curl's "next" resets the per-request options, so each request repeats its header and
            // output. Dumping the body a second time, as a JSON string, gives the quotes and
            // escapes the config format needs: {"a":1} becomes "{\"a\":1}".
            out << "url = \"" << base << method << "\"\n"
                << "header = \"Content-Type: application/json\"\n"
                << "data-binary = " << Json(body.dump()).dump() << "\n"
                << "output = \"/dev/null\"\n";
        };
        for (int batch = 0; batch < kBatches; ++batch) {
            // The offset is the first id of this batch, 1, 101, 201 and so on, which in the Bot
            // API also confirms the updates before it.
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
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A zero exit status does not prove that each transfer was made, so the server's count is
    // checked too: 10 * (100 + 1) = 1,010 requests, or 6 in a smoke run.
    if (bot.requests() != static_cast<std::size_t>(kBatches * (kBatch + 1)))
        std::abort();
    return seconds;
}

void TelegramPoll(benchmark::State& state)
{
    const auto home = bench::scratch_folder("tg-poll");
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        // The sides take turns within each round and share the scratch folder, which stays until
        // the last round is over.
        ours += ours_seconds(home);
        theirs += peer_seconds(home);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["ratio_vs_curl"] = ours / theirs;
    state.counters["ms_ours"] = ours / rounds * 1e3;
    state.counters["ms_curl"] = theirs / rounds * 1e3;
    std::filesystem::remove_all(home);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("TelegramPoll", TelegramPoll)
        ->Iterations(full_or_smoke(3, 1))->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::tg_poll
