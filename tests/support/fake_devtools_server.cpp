/*
 * Plays the peer side of the browser's pipe protocol on one server thread, for clients that come
 * over loopback TCP or a pair of pipes. Either way a client ends up in `serve`, which cuts its
 * input at NUL bytes, records each text, asks the script for an answer and queues the replies. A
 * separate `write_loop` per client drains that queue, so script replies and texts from `send`
 * leave through one writer. The test's thread reaches the rest through posted work and through the
 * record of messages and connections, which a mutex guards.
 */
#include "fake_devtools_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kavra::test {

namespace asio = boost::asio;
using boost::system::error_code;
using Outbox = asio::experimental::channel<void(error_code, std::string)>;
using Descriptor = asio::posix::stream_descriptor;

struct FakeDevtoolsServer::State {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    Script script;
    // The current client's outbox; touched only on the server's thread.
    std::shared_ptr<Outbox> outbox;

    // Guards `received` and `connections`, which the server's thread writes and the test's thread
    // reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> received;
    int connections = 0;
};

namespace {

// Closing goes through the outbox too, so it follows every reply queued before it.
const std::string close_marker = std::string("\0close", 6);

// One client: `in` carries its commands, `out` our replies (the same object for a socket).
template<typename Stream>
struct Client {
    std::shared_ptr<Stream> in;
    std::shared_ptr<Stream> out;

    void close()
    {
        error_code ignored;
        // Closing also ends the read pending in `serve`, which then leaves its loop. The
        // error-code overloads keep a failed close from throwing.
        in->close(ignored);
        out->close(ignored);
    }
};

template<typename Stream>
asio::awaitable<void> write_loop(Client<Stream> client, std::shared_ptr<Outbox> outbox)
{
    for (;;) {
        auto [closed, text] = co_await outbox->async_receive(asio::as_tuple(asio::use_awaitable));
        if (closed)
            co_return;
        // The marker starts with a NUL, which no JSON text can hold raw, so a reply is not
        // mistaken for it.
        if (text == close_marker) {
            client.close();
            co_return;
        }
        text.push_back('\0');
        auto [failed, bytes] =
            co_await asio::async_write(*client.out, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        if (failed)
            co_return;
    }
}

template<typename Stream>
asio::awaitable<void> serve(FakeDevtoolsServer::State* state, Client<Stream> client)
{
    auto outbox = std::make_shared<Outbox>(state->io, 1024);
    // Closing the earlier client's outbox ends its `write_loop`; from here on `send` reaches the
    // new client.
    if (state->outbox)
        state->outbox->close();
    state->outbox = outbox;
    {
        std::lock_guard held(state->mutex);
        ++state->connections;
    }
    asio::co_spawn(state->io, write_loop(client, outbox), asio::detached);
    std::string buffer;
    for (;;) {
        auto [failed, length] = co_await asio::async_read_until(*client.in, asio::dynamic_buffer(buffer), '\0',
                                                                asio::as_tuple(asio::use_awaitable));
        if (failed)
            break;
        // `length` counts the NUL, and the read may have taken in part of the next message. With
        // `{}`, a NUL and `{` in the buffer, `length` is 3: the text is `{}` and the `{` stays for
        // the next round.
        std::string text = buffer.substr(0, length - 1);
        buffer.erase(0, length);
        std::uint64_t id = 0;
        // Parsing without exceptions gives a discarded value for bad JSON, which is no object, so
        // the id stays 0. `{"id":7}` gives 7, while a negative or string id also gives 0.
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_number_unsigned())
            id = parsed["id"].get<std::uint64_t>();
        {
            std::lock_guard held(state->mutex);
            state->received.push_back(text);
        }
        state->changed.notify_all();
        // Runs on the server's thread without the lock, so a script may call `received`, but a
        // slow one holds up every client. The message is already recorded, so `wait_received` can
        // return before its replies are sent.
        auto answer = state->script(text, id);
        for (auto& reply : answer.replies)
            outbox->try_send(error_code{}, std::move(reply));
        if (answer.close)
            outbox->try_send(error_code{}, close_marker);
    }
    // Lets `write_loop` finish once the client is gone.
    outbox->close();
}

asio::awaitable<void> accept_loop(FakeDevtoolsServer::State* state)
{
    for (;;) {
        auto [failed, tcp] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (failed)
            co_return;
        // Replies and events go out as small separate writes: none waits for the bridge's
        // delayed acknowledgement of the one before.
        error_code ignored;
        tcp.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(tcp));
        asio::co_spawn(state->io, serve(state, Client<asio::ip::tcp::socket>{socket, socket}), asio::detached);
    }
}

}  // namespace

FakeDevtoolsServer::FakeDevtoolsServer(Script script)
    : state_(std::make_shared<State>())
{
    state_->script = std::move(script);
    // Port 0 lets the system pick a free one, so the real number is read back after the bind.
    asio::ip::tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(where.protocol());
    state_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(where);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    // Queued before the thread starts: the pending accept keeps `run` from returning while no
    // client is there.
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

FakeDevtoolsServer::~FakeDevtoolsServer()
{
    // The thread and the coroutines hold only a raw pointer to the state, so the thread must be
    // joined before `state_` goes.
    state_->io.stop();
    thread_.join();
}

FakeDevtoolsServer::ClientEnds FakeDevtoolsServer::pipes()
{
    int commands[2];
    int replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    if (::pipe2(replies, O_CLOEXEC) != 0) {
        ::close(commands[0]);
        ::close(commands[1]);
        throw std::runtime_error("pipe2");
    }
    // The server's ends are taken on its own thread, and the client's handed out only then, so
    // a test's first command finds the client in place.
    std::promise<void> taken;
    // The descriptor objects take ownership of the server's two ends. `taken` may be captured by
    // reference because the caller blocks until it is set; called from a script, on the server's
    // own thread, that wait would never end.
    asio::post(state_->io, [state = state_.get(), in = commands[0], out = replies[1], &taken] {
        auto reading = std::make_shared<Descriptor>(state->io, in);
        auto writing = std::make_shared<Descriptor>(state->io, out);
        asio::co_spawn(state->io, serve(state, Client<Descriptor>{reading, writing}), asio::detached);
        taken.set_value();
    });
    taken.get_future().wait();
    return ClientEnds{replies[0], commands[1]};
}

std::string FakeDevtoolsServer::bridge_script(const std::string& port_variable)
{
    // Each copier lets go of the descriptor it does not use: the client sees the end of its
    // replies once the copier from the server has ended. Full paths: a test's PATH may hold
    // only its stand-in browser.
    return "exec 5<>/dev/tcp/127.0.0.1/$" + port_variable + "\n"
           "/bin/cat <&3 >&5 4>&- &\n"
           "exec /bin/cat <&5 >&4 3<&-\n";
}

void FakeDevtoolsServer::send(std::string text)
{
    // Posted because only the server's thread may touch `outbox`. The text is dropped if no client
    // has connected by the time this runs.
    asio::post(state_->io, [state = state_.get(), text = std::move(text)]() mutable {
        if (state->outbox)
            state->outbox->try_send(error_code{}, std::move(text));
    });
}

std::vector<std::string> FakeDevtoolsServer::received()
{
    std::lock_guard held(state_->mutex);
    return state_->received;
}

bool FakeDevtoolsServer::wait_received(std::size_t count)
{
    std::unique_lock held(state_->mutex);
    // `count` is the total since the server started, not since the last call, so messages already
    // in count at once. Gives false after 20 seconds.
    return state_->changed.wait_for(held, std::chrono::seconds(20),
                                    [&] { return state_->received.size() >= count; });
}

int FakeDevtoolsServer::connections()
{
    std::lock_guard held(state_->mutex);
    return state_->connections;
}

}  // namespace kavra::test
