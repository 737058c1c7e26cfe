// Site requests: 1,000 sequential `Api::send` GETs with the session cookie to a fake site on
// 127.0.0.1 over one kept-alive connection, against one `curl` process making the same 1,000
// requests with the same headers (a config file of 1,000 requests, which curl sends over one
// connection too). Aim: at most 1.2x. KAVRA_BENCH_ROUNDS sets the rounds (3); the rounds
// alternate which side goes first. A smoke run makes 10 requests of each, once.
//
// The fake answers each request with one write on a socket without Nagle's delay, so the
// delayed acknowledgement of a split answer does not swamp both sides alike.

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

#include "core/runtime.hpp"
#include "core/timing.hpp"
#include "site/api.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/keep_alive_peer.hpp"

namespace kavra::bench::site_api {

const int requests = full_or_smoke(1000, 10);
const std::string token(32, 't');

// The peer answers every request with one small JSON record numbered by the request.
std::string record_answer(const std::string&, const std::string&, std::size_t number)
{
    return R"({"user":{"name":"Аня","id":)" + std::to_string(number) + "}}";
}

double our_seconds(Runtime& runtime, const site::Api& api)
{
    auto task = [&]() -> boost::asio::awaitable<int> {
        int answered = 0;
        for (int i = 0; i < requests; ++i) {
            auto sending = api.send("GET", "/api/auth/me", token, std::nullopt);
            auto reply = co_await std::move(sending);
            if (reply && reply->status == 200)
                ++answered;
        }
        co_return answered;
    };
    const auto start = bench::Clock::now();
    int answered = boost::asio::co_spawn(runtime.executor(), task(), boost::asio::use_future).get();
    const double seconds = bench::seconds_since(start);
    if (answered != requests) {
        std::fprintf(stderr, "%d of %d requests answered\n", answered, requests);
        std::exit(1);
    }
    return seconds;
}

// The same requests as `Api::send` makes: the same address and headers, one curl request each.
std::filesystem::path curl_config(const std::filesystem::path& folder, const std::string& base)
{
    auto path = folder / "requests.curl";
    std::ofstream out(path);
    for (int i = 0; i < requests; ++i) {
        if (i > 0)
            out << "next\n";
        out << "url = \"" << base << "/api/auth/me\"\n"
            << "header = \"Accept: application/json\"\n"
            << "header = \"Cookie: oxq_session=" << token << "\"\n"
            << "user-agent = \"" << site::user_agent("0.1.39") << "\"\n"
            << "output = \"/dev/null\"\n"
            << "silent\n";
    }
    return path;
}

void SiteApiSend(benchmark::State& state)
{
    bench::KeepAlivePeer server(record_answer);
    const auto folder = bench::scratch_folder("site-api");
    const auto config = curl_config(folder, server.base());
    const std::string curl = "curl -K '" + config.string() + "' || exit 1";

    Runtime runtime;
    auto api = site::Api::create(server.base() + "/", "0.1.39", Timing::defaults());
    if (!api)
        std::exit(1);

    double ours = 0;
    double theirs = 0;
    int round = 0;
    for (auto _ : state) {
        if (round++ % 2 == 0) {
            ours += our_seconds(runtime, **api);
            theirs += bench::seconds_of([&] { bench::run_shell(curl); }, 1);
        } else {
            theirs += bench::seconds_of([&] { bench::run_shell(curl); }, 1);
            ours += our_seconds(runtime, **api);
        }
    }
    std::size_t expected = static_cast<std::size_t>(requests) * 2 * state.iterations();
    if (server.requests() != expected) {
        std::fprintf(stderr, "the server saw %zu requests, not %zu\n", server.requests(), expected);
        std::exit(1);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["ratio_vs_curl"] = ours / theirs;
    state.counters["ms_ours"] = ours / rounds * 1e3;
    state.counters["ms_curl"] = theirs / rounds * 1e3;
    // The client's pooled connection goes with the runtime; the server's threads then end.
    api->reset();
    runtime.stop();
    std::filesystem::remove_all(folder);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("SiteApiSend", SiteApiSend)
        ->Iterations(rounds_from_env())->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::site_api
