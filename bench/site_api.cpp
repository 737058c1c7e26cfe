// Site requests: 1,000 sequential `Api::send` GETs with the session cookie to a fake site on
// 127.0.0.1 over one kept-alive connection, against one `curl` process making the same 1,000
// requests with the same headers (a config file of 1,000 requests, which curl sends over one
// connection too). Aim: at most 1.2x. KAVRA_BENCH_ROUNDS sets the rounds (3); the rounds
// alternate which side goes first.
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

constexpr int requests = 1000;
const std::string token(32, 't');

// A keep-alive HTTP/1.1 server on 127.0.0.1 answering every request with a small JSON record.
class FakeSiteServer {
public:
    FakeSiteServer()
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

    ~FakeSiteServer()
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
            std::string body = R"({"user":{"name":"Аня","id":)" + std::to_string(++requests_) + "}}";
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
    FakeSiteServer server;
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

int rounds()
{
    const char* text = std::getenv("KAVRA_BENCH_ROUNDS");
    return text ? std::max(1, std::atoi(text)) : 3;
}

BENCHMARK(SiteApiSend)->Iterations(rounds())->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
