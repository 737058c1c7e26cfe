#include "fake_devtools_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

namespace kavra::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Socket = websocket::stream<beast::tcp_stream>;
using Outbox = asio::experimental::channel<void(error_code, std::string)>;

struct FakeDevtoolsServer::State {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    Script script;
    // The current client's outbox; touched only on the server's thread.
    std::shared_ptr<Outbox> outbox;
    std::shared_ptr<Socket> socket;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> received;
    int connections = 0;
};

namespace {

// Closing goes through the outbox too, so it follows every reply queued before it.
const std::string close_marker = std::string("\0close", 6);

asio::awaitable<void> write_loop(std::shared_ptr<Socket> socket, std::shared_ptr<Outbox> outbox)
{
    for (;;) {
        auto [closed, text] = co_await outbox->async_receive(asio::as_tuple(asio::use_awaitable));
        if (closed)
            co_return;
        if (text == close_marker) {
            co_await socket->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        socket->text(true);
        auto [failed, bytes] = co_await socket->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        if (failed)
            co_return;
    }
}

asio::awaitable<void> serve(FakeDevtoolsServer::State* state, asio::ip::tcp::socket tcp)
{
    auto socket = std::make_shared<Socket>(std::move(tcp));
    auto [refused] = co_await socket->async_accept(asio::as_tuple(asio::use_awaitable));
    if (refused)
        co_return;
    auto outbox = std::make_shared<Outbox>(state->io, 1024);
    if (state->outbox)
        state->outbox->close();
    state->outbox = outbox;
    state->socket = socket;
    {
        std::lock_guard held(state->mutex);
        ++state->connections;
    }
    asio::co_spawn(state->io, write_loop(socket, outbox), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
        auto [failed, bytes] = co_await socket->async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        if (failed)
            break;
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        std::uint64_t id = 0;
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_number_unsigned())
            id = parsed["id"].get<std::uint64_t>();
        {
            std::lock_guard held(state->mutex);
            state->received.push_back(text);
        }
        state->changed.notify_all();
        auto answer = state->script(text, id);
        for (auto& reply : answer.replies)
            outbox->try_send(error_code{}, std::move(reply));
        if (answer.close)
            outbox->try_send(error_code{}, close_marker);
    }
    outbox->close();
}

asio::awaitable<void> accept_loop(FakeDevtoolsServer::State* state)
{
    for (;;) {
        auto [failed, tcp] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (failed)
            co_return;
        // Replies and events go out as separate small frames: none waits for the client's
        // delayed acknowledgement of the one before.
        error_code ignored;
        tcp.set_option(asio::ip::tcp::no_delay(true), ignored);
        asio::co_spawn(state->io, serve(state, std::move(tcp)), asio::detached);
    }
}

}  // namespace

FakeDevtoolsServer::FakeDevtoolsServer(Script script)
    : state_(std::make_shared<State>())
{
    state_->script = std::move(script);
    asio::ip::tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(where.protocol());
    state_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(where);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

FakeDevtoolsServer::~FakeDevtoolsServer()
{
    state_->io.stop();
    thread_.join();
}

void FakeDevtoolsServer::send(std::string text)
{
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
    return state_->changed.wait_for(held, std::chrono::seconds(20),
                                    [&] { return state_->received.size() >= count; });
}

int FakeDevtoolsServer::connections()
{
    std::lock_guard held(state_->mutex);
    return state_->connections;
}

}  // namespace kavra::test
