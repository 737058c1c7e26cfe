// Sending to Telegram: 1,000 `send_message` calls of one part each to a fake Bot API on
// 127.0.0.1 over one kept-alive connection, against one `curl` process posting the same 1,000
// bodies to the same server (a config file of 1,000 requests, which curl sends over one
// connection too). Aim: at most 1.2x. KAVRA_BENCH_ROUNDS sets the rounds (3); the rounds
// alternate which side goes first.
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
#include "support/bench_support.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace kavra;

constexpr int messages = 1000;
constexpr const char* token = "123:ABC";

std::string message_text(int index)
{
    return "Шаг " + std::to_string(index) + ": прочитал `src/main.cpp` и **исправил** проверку a < b";
}

// A keep-alive HTTP/1.1 server on 127.0.0.1 answering every POST with a sendMessage result.
class FakeSendServer {
public:
    FakeSendServer()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0
            || ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            std::exit(1);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_all(); });
    }

    ~FakeSendServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        // A connection still open (a pooled client's) is ended here: its reader then returns.
        for (auto& connection : connections_) {
            ::shutdown(connection.fd, SHUT_RDWR);
            connection.reader.join();
            ::close(connection.fd);
        }
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t requests() const { return requests_.load(); }

private:
    void accept_all()
    {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            connections_.push_back(Connection{fd, std::thread([this, fd] { serve(fd); })});
        }
    }

    void serve(int fd)
    {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0)
                    return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            std::size_t length = 0;
            std::string head = buffer.substr(0, head_end);
            for (auto& c : head)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (auto at = head.find("content-length:"); at != std::string::npos)
                length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
            while (buffer.size() < head_end + 4 + length) {
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0)
                    return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            buffer.erase(0, head_end + 4 + length);
            std::string body = R"({"ok":true,"result":{"message_id":)" + std::to_string(++requests_) + "}}";
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                + std::to_string(body.size()) + "\r\n\r\n" + body;
            if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
                return;
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> requests_{0};
    struct Connection {
        int fd;
        std::thread reader;
    };
    std::thread acceptor_;
    std::vector<Connection> connections_;  // only the acceptor adds, and only before it is joined
};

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
    FakeSendServer server;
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

int rounds()
{
    const char* text = std::getenv("KAVRA_BENCH_ROUNDS");
    return text ? std::max(1, std::atoi(text)) : 3;
}

BENCHMARK(TelegramSend)->Iterations(rounds())->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
