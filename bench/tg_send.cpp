// Sending to Telegram: 1,000 `send_message` calls of one part each to a fake Bot API on
// 127.0.0.1 over one kept-alive connection, against one `curl` process posting the same 1,000
// bodies to the same server (a config file of 1,000 requests, which curl sends over one
// connection too). Aim: at most 1.2x. KAVRA_BENCH_ROUNDS sets the rounds (3); the rounds
// alternate which side goes first. A smoke run sends 10 messages of each, once.
//
// The fake answers each request with one write on a socket without Nagle's delay: the tests'
// scripted server writes head and body apart, and the delayed acknowledgement that meets then
// (about 40 ms a request) would swamp both sides alike.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "background/telegram_format.hpp"
#include "background/telegram_send.hpp"
#include "background/telegram_state.hpp"
#include "core/runtime.hpp"
#include "core/timing.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/keep_alive_peer.hpp"

namespace kavra::bench::tg_send {

const int messages = full_or_smoke(1000, 10);
constexpr const char* token = "123:ABC";

std::string message_text(int index)
{
    return "Шаг " + std::to_string(index) + ": прочитал `src/main.cpp` и **исправил** проверку a < b";
}

// The peer answers every request with one small JSON record numbered by the request.
std::string record_answer(const std::string&, const std::string&, std::size_t number)
{
    return R"({"ok":true,"result":{"message_id":)" + std::to_string(number) + "}}";
}

double our_seconds(Runtime& runtime, background::Telegram& telegram)
{
    auto task = [&]() -> boost::asio::awaitable<int> {
        int delivered = 0;
        for (int i = 0; i < messages; ++i) {
            // The coroutine keeps a view of the text: the text must outlive the call.
            const std::string text = message_text(i);
            auto sending = background::send_message(telegram, token, text);
            if (co_await std::move(sending))
                ++delivered;
        }
        co_return delivered;
    };
    const auto start = bench::Clock::now();
    int delivered = boost::asio::co_spawn(runtime.executor(), task(), boost::asio::use_future).get();
    const double seconds = bench::seconds_since(start);
    if (delivered != messages) {
        std::fprintf(stderr, "%d of %d messages delivered\n", delivered, messages);
        std::exit(1);
    }
    return seconds;
}

// The same request bodies as send_message makes, one curl request each.
std::filesystem::path curl_config(const std::filesystem::path& folder, const std::string& base)
{
    auto path = folder / "requests.curl";
    std::ofstream out(path);
    for (int i = 0; i < messages; ++i) {
        Json body = {{"chat_id", 7002},
                     {"text", background::markdown_to_telegram_html(message_text(i))},
                     {"parse_mode", "HTML"},
                     {"disable_web_page_preview", true}};
        if (i > 0)
            out << "next\n";
        // A config file's quoted value takes backslash escapes: JSON's own quotes need one.
        std::string quoted;
        for (char c : dump_compact(body)) {
            if (c == '"' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        out << "url = \"" << base << "/bot" << token << "/sendMessage\"\n"
            << "header = \"Content-Type: application/json\"\n"
            << "data-binary = \"" << quoted << "\"\n"
            << "output = \"/dev/null\"\n"
            << "silent\n";
    }
    return path;
}

void TelegramSend(benchmark::State& state)
{
    bench::KeepAlivePeer server(record_answer);
    const auto folder = bench::scratch_folder("tg-send");
    const auto config = curl_config(folder, server.base());
    const std::string curl = "curl -K '" + config.string() + "' || exit 1";

    // The program's runtime (a worker per core), and as data one with a single worker, which shows
    // how much of the cost is the hand-over between worker threads.
    Runtime runtime;
    Runtime single(Runtime::Threads{.workers = 1, .blocking = 1});
    Timing timing = Timing::defaults();
    auto make_state = [&](Runtime& on) {
        auto client = background::make_telegram_client(server.base(), "Kavra-Bench", timing);
        if (!client)
            std::exit(1);
        background::BotConfig bot;
        bot.owner_chat = 7002;
        return std::make_unique<background::Telegram>(
            background::Telegram::Setup{.path = folder / "telegram.json",
                                        .config = bot,
                                        .api_base = server.base(),
                                        .link_base = "https://t.me",
                                        .client = std::move(*client),
                                        .request_limit = timing.telegram_request_limit},
            on.executor());
    };
    auto telegram = make_state(runtime);
    auto single_telegram = make_state(single);

    double ours = 0;
    double ours_single = 0;
    double theirs = 0;
    int round = 0;
    for (auto _ : state) {
        if (round++ % 2 == 0) {
            ours += our_seconds(runtime, *telegram);
            theirs += bench::seconds_of([&] { bench::run_shell(curl); }, 1);
        } else {
            theirs += bench::seconds_of([&] { bench::run_shell(curl); }, 1);
            ours += our_seconds(runtime, *telegram);
        }
        ours_single += our_seconds(single, *single_telegram);
    }
    std::size_t expected = static_cast<std::size_t>(messages) * 3 * state.iterations();
    if (server.requests() != expected) {
        std::fprintf(stderr, "the server saw %zu requests, not %zu\n", server.requests(), expected);
        std::exit(1);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["ratio_vs_curl"] = ours / theirs;
    state.counters["ms_ours"] = ours / rounds * 1e3;
    state.counters["ms_curl"] = theirs / rounds * 1e3;
    state.counters["ratio_one_worker_vs_curl"] = ours_single / theirs;
    // The clients' pooled connections go with the runtimes; the server's threads then end.
    telegram.reset();
    single_telegram.reset();
    runtime.stop();
    single.stop();
    std::filesystem::remove_all(folder);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("TelegramSend", TelegramSend)
        ->Iterations(rounds_from_env())->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::tg_send
