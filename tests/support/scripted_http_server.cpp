/*
 * Gives tests a local HTTP/1.1 server whose answers they script, plus a port that refuses
 * connections and an openssl-based TLS server with a self-signed certificate. One background
 * thread runs the io_context; an accept loop starts a coroutine per connection, which reads a
 * request, records it, picks a reply and writes it, then repeats while the connection may live on.
 * Test threads and that thread share the queue, the recorded requests and the close count under
 * one mutex, and a condition variable wakes tests waiting for requests or closes. Held bodies and
 * gates have their own lock and are polled.
 */
#include "support/scripted_http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace kavra::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Upper limit for the waits of test threads, so that an event which does not come fails a test
// instead of hanging it.
constexpr auto bounded_wait = std::chrono::seconds(30);
// What a counted body keeps of its start and of its end, and the pieces bodies are moved in.
constexpr std::size_t counted_body_keep = 64 * 1024;
constexpr std::size_t scripted_piece_bytes = 1 << 20;

std::string lower(std::string text)
{
    // Changes ASCII letters alone, whatever the locale. parse_head() uses it for header keys, so
    // lookups such as "content-length" work however the client spelled the name.
    for (auto& c : text)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

std::string reason_of(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Any other status still gets a well-formed status line, for example "HTTP/1.1 418 Status".
    default: return "Status";
    }
}

}  // namespace

ScriptedReply ScriptedReply::text(int status, std::string body, std::string content_type)
{
    ScriptedReply reply{.status = status};
    // An empty type leaves the header out altogether, so a test can serve an answer without a
    // Content-Type.
    if (!content_type.empty())
        reply.headers.emplace_back("Content-Type", std::move(content_type));
    reply.chunks.push_back({std::move(body)});
    return reply;
}

ScriptedReply ScriptedReply::json(int status, std::string body)
{
    return text(status, std::move(body), "application/json");
}

ScriptedReply ScriptedReply::sse(std::vector<std::string> pieces)
{
    // Chunked framing needs no length up front, and each non-empty piece leaves as a chunk and a
    // write of its own, so a test controls where the event stream is split.
    ScriptedReply reply{.status = 200, .framing = Framing::chunked};
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    for (auto& piece : pieces)
        reply.chunks.push_back({std::move(piece)});
    return reply;
}

// Shared between a test thread, which adds pieces and releases, and the server's thread, which
// takes them; hence the mutex and the shared ownership.
struct HeldBody::State {
    std::mutex mutex;
    std::deque<std::string> pieces;
    bool released = false;

    // The pieces written so far, and whether the body is complete after them.
    std::pair<std::deque<std::string>, bool> take()
    {
        std::lock_guard held(mutex);
        // Pieces and flag are taken under one lock, so when the flag is true, everything written
        // before the release is in this batch or an earlier one. The exchange leaves the queue
        // empty, so no piece is handed out twice.
        return {std::exchange(pieces, {}), released};
    }
};

HeldBody::HeldBody()
    : state(std::make_shared<State>())
{
}

void HeldBody::write(std::string bytes)
{
    std::lock_guard held(state->mutex);
    state->pieces.push_back(std::move(bytes));
}

void HeldBody::release()
{
    std::lock_guard held(state->mutex);
    state->released = true;
}

// Everything the server's thread works with. `script` is set before that thread starts and is read
// without the lock; `queue`, `last`, `requests`, `counted_prefixes` and `closes` are touched under
// `mutex`.
struct ScriptedHttpServer::State : std::enable_shared_from_this<ScriptedHttpServer::State> {
    explicit State(const std::string& address)
        : acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0))
    {
    }

    asio::io_context io;
    tcp::acceptor acceptor;
    Script script;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ScriptedReply> queue;
    // The reply most recently taken from the queue, repeated once the queue has run dry.
    std::optional<ScriptedReply> last;
    std::vector<RecordedRequest> requests;
    std::vector<std::string> counted_prefixes;
    int closes = 0;

    bool counted(const std::string& target)
    {
        // Takes the lock itself, so a caller must not already hold it.
        std::lock_guard held(mutex);
        for (const auto& prefix : counted_prefixes) {
            if (target.starts_with(prefix))
                return true;
        }
        return false;
    }

    // Notes one piece of a counted body: its start stays in `body`, its end in `body_tail`.
    static void count_piece(RecordedRequest& request, const char* data, std::size_t size)
    {
        request.body_length += size;
        if (request.body.size() < counted_body_keep)
            request.body.append(data, std::min(size, counted_body_keep - request.body.size()));
        // The tail may grow to twice the kept size before it is cut back, which saves moving its
        // bytes for every small piece. With 64 KiB pieces it goes 64, 128, then 192 KiB, and only
        // the last exceeds the limit and is trimmed to 64.
        const std::size_t kept = std::min(size, counted_body_keep);
        request.body_tail.append(data + size - kept, kept);
        if (request.body_tail.size() > 2 * counted_body_keep)
            request.body_tail.erase(0, request.body_tail.size() - counted_body_keep);
    }

    // Reads a body of `length` bytes, of which `buffer` may hold the start, counting it.
    asio::awaitable<void> read_counted(tcp::socket& socket, std::string& buffer, RecordedRequest& request,
                                       std::uint64_t length)
    {
        request.body_counted = true;
        // Bytes beyond `length` belong to the next request on the connection and stay in `buffer`.
        const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length));
        count_piece(request, buffer.data(), first);
        buffer.erase(0, first);
        std::vector<char> piece(scripted_piece_bytes);
        while (request.body_length < length) {
            // Never asks for more than the body still lacks; this read bypasses `buffer`, so bytes
            // of a following request taken here would be lost to the parser.
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - request.body_length));
            std::size_t got = co_await socket.async_read_some(asio::buffer(piece.data(), want), asio::use_awaitable);
            count_piece(request, piece.data(), got);
        }
        // count_piece() tolerates up to twice the kept size, so a last trim brings the recorded
        // tail down to its promised length.
        if (request.body_tail.size() > counted_body_keep)
            request.body_tail.erase(0, request.body_tail.size() - counted_body_keep);
    }

    // Writes a file's bytes piece by piece; false when the client went away.
    asio::awaitable<bool> write_file(tcp::socket& socket, const std::filesystem::path& path)
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            co_return false;
        std::vector<char> piece(scripted_piece_bytes);
        bool ok = true;
        for (;;) {
            ssize_t got = ::read(fd, piece.data(), piece.size());
            if (got <= 0)
                break;
            // as_tuple returns the error as a value instead of throwing, so a client that leaves
            // midway still gets past the loop to the close of `fd`.
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece.data(), static_cast<std::size_t>(got)),
                                                      asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) {
                ok = false;
                break;
            }
        }
        ::close(fd);
        co_return ok;
    }

    ScriptedReply reply_for(const RecordedRequest& request, std::size_t index)
    {
        // A script takes precedence over the queue and runs without the mutex held, so it may call
        // server methods that lock it.
        if (script)
            return script(request, index);
        std::lock_guard held(mutex);
        // With A and B queued, the answers are A, B, B, B and so on; with nothing ever queued,
        // each request gets a plain 200 "ok".
        if (!queue.empty()) {
            last = std::move(queue.front());
            queue.pop_front();
        }
        return last ? *last : ScriptedReply::text(200, "ok");
    }

    void note_close()
    {
        std::lock_guard held(mutex);
        ++closes;
        changed.notify_all();
    }

    asio::awaitable<void> accept_loop()
    {
        // Connections are numbered from 1, and the number is stored in each request, so a test can
        // tell whether two requests shared a connection.
        for (int number = 1;; ++number) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            // A head and a body go out in separate writes: with Nagle's algorithm the second waits
            // for the client's delayed acknowledgement of the first, some 40 ms a request.
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            asio::co_spawn(io, serve(std::move(socket), number), asio::detached);
        }
    }

    // Waits for the client to close (any readable state counts: our clients send nothing
    // more while they wait for an answer).
    static asio::awaitable<void> until_closed(tcp::socket& socket)
    {
        char byte = 0;
        // With as_tuple an end of stream or a reset completes this wait normally instead of
        // throwing. The `||` races in answer() depend on that: the operator waits for a first
        // success, and an exception would leave it waiting for the other side.
        co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<bool> write(tcp::socket& socket, const std::string& bytes)
    {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        (void)n;
        co_return !ec;
    }

    asio::awaitable<void> serve(tcp::socket socket, int connection)
    {
        // Lives as long as the connection, since a read may fetch more than one head or body; what
        // is left over starts the next request.
        std::string buffer;
        try {
            for (;;) {
                // The result counts the bytes up to and including the blank line; `buffer` may
                // already hold part of the body behind it.
                std::size_t head_end = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                                       "\r\n\r\n", asio::use_awaitable);
                RecordedRequest request = parse_head(std::string_view(buffer).substr(0, head_end), connection);
                tcp::no_delay no_delay;
                boost::system::error_code unread;
                socket.get_option(no_delay, unread);
                request.no_delay = !unread && no_delay.value();
                // The head can go now because parse_head() copied what it needs into strings. The
                // body, if any, then starts at index 0.
                buffer.erase(0, head_end);
                std::size_t body = 0;
                if (auto it = request.headers.find("content-length"); it != request.headers.end())
                    body = std::stoul(it->second);
                if (counted(request.target)) {
                    co_await read_counted(socket, buffer, request, body);
                } else {
                    // For a body of 10 bytes with 4 already buffered, exactly 6 more are read.
                    // Without a Content-Length header `body` is 0 and nothing is awaited.
                    if (buffer.size() < body)
                        co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                  asio::transfer_exactly(body - buffer.size()), asio::use_awaitable);
                    request.body = buffer.substr(0, body);
                    request.body_length = body;
                    buffer.erase(0, body);
                }
                std::size_t index = 0;
                {
                    // Index and insertion share one lock, so the index is the request's position
                    // in the list. Recording comes before answering, so wait_requests() also sees
                    // requests whose reply is silent or gated. The lock ends with this block
                    // because a script may need it and it must not be held across a co_await.
                    std::lock_guard held(mutex);
                    index = requests.size();
                    requests.push_back(request);
                    changed.notify_all();
                }
                ScriptedReply reply = reply_for(request, index);
                if (!(co_await answer(socket, reply)))
                    co_return;
            }
        } catch (const std::exception&) {
            // The client went away between requests.
        }
    }

    // Writes one piece of a body, as a chunk of its own in chunked framing.
    asio::awaitable<bool> write_piece(tcp::socket& socket, const std::string& piece, ScriptedReply::Framing framing)
    {
        if (framing != ScriptedReply::Framing::chunked)
            co_return co_await write(socket, piece);
        // A chunk of size zero is the end marker in chunked framing, so an empty piece must not be
        // sent as one.
        if (piece.empty())
            co_return true;
        char size[32];
        // Chunk sizes are hexadecimal: a piece of 26 bytes is preceded by "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        co_return co_await write(socket, size + piece + "\r\n");
    }

    // Writes a held body's pieces as the test adds them, until it is released. The test's
    // threads only touch the body's queue; a short tick picks new pieces up.
    asio::awaitable<bool> feed(tcp::socket& socket, HeldBody::State& held, ScriptedReply::Framing framing)
    {
        for (;;) {
            auto [pieces, released] = held.take();
            for (const auto& piece : pieces) {
                if (!(co_await write_piece(socket, piece, framing)))
                    co_return false;
            }
            // Checked after the batch has been written, so pieces added just before the release
            // still go out.
            if (released)
                co_return true;
            asio::steady_timer tick(io, std::chrono::milliseconds(10));
            co_await tick.async_wait(asio::use_awaitable);
        }
    }

    // Waits until the test releases a gate; a short tick notices it.
    asio::awaitable<void> wait_released(HeldBody::State& gate)
    {
        // Only the release counts for a gate; pieces written to it are taken and dropped.
        while (!gate.take().second) {
            asio::steady_timer tick(io, std::chrono::milliseconds(10));
            co_await tick.async_wait(asio::use_awaitable);
        }
    }

    // Answers one request; false when the connection is over.
    asio::awaitable<bool> answer(tcp::socket& socket, const ScriptedReply& reply)
    {
        if (reply.silent) {
            co_await until_closed(socket);
            note_close();
            co_return false;
        }
        if (reply.gate) {
            // The first side to finish cancels the other: index 0 means that the gate opened,
            // index 1 that the client closed first.
            auto opened = co_await (wait_released(*reply.gate->state) || until_closed(socket));
            if (opened.index() == 1) {
                note_close();
                co_return false;
            }
        }
        // Sums the scripted chunks and the file. Pieces of a held body are not known yet and are
        // not counted, so a held body calls for chunked or close framing.
        std::uintmax_t total = 0;
        for (const auto& chunk : reply.chunks)
            total += chunk.bytes.size();
        if (reply.file) {
            std::error_code ec;
            const std::uintmax_t size = std::filesystem::file_size(*reply.file, ec);
            total += ec ? 0 : size;
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        switch (reply.framing) {
        case ScriptedReply::Framing::length:
            // A cut reply announces 100 bytes more than it sends: a 20-byte body is declared as
            // 120, so the client can tell that the connection ended early.
            head += "Content-Length: " + std::to_string(total + (reply.after == ScriptedReply::After::cut ? 100 : 0)) + "\r\n";
            break;
        case ScriptedReply::Framing::chunked:
            head += "Transfer-Encoding: chunked\r\n";
            break;
        case ScriptedReply::Framing::close:
            head += "Connection: close\r\n";
            break;
        }
        head += "\r\n";
        if (!(co_await write(socket, head))) {
            note_close();
            co_return false;
        }
        for (const auto& chunk : reply.chunks) {
            if (chunk.delay.count() > 0) {
                asio::steady_timer timer(io, chunk.delay);
                // Racing the delay against the close lets a client that gives up be noticed at
                // once instead of when the timer ends.
                auto waited = co_await (timer.async_wait(asio::use_awaitable) || until_closed(socket));
                if (waited.index() == 1) {
                    note_close();
                    co_return false;
                }
            }
            if (!(co_await write_piece(socket, chunk.bytes, reply.framing))) {
                note_close();
                co_return false;
            }
        }
        if (reply.file && !(co_await write_file(socket, *reply.file))) {
            note_close();
            co_return false;
        }
        if (reply.held) {
            auto fed = co_await (feed(socket, *reply.held->state, reply.framing) || until_closed(socket));
            // The order of the tests matters: std::get<0> is valid only when feeding finished
            // first, and its false then means that a write failed.
            if (fed.index() == 1 || !std::get<0>(fed)) {
                note_close();
                co_return false;
            }
        }
        // A cut is the server's own doing and is not noted as a client close. Hanging keeps the
        // connection open until the client leaves, which is noted.
        switch (reply.after) {
        case ScriptedReply::After::cut:
            socket.close();
            co_return false;
        case ScriptedReply::After::hang:
            co_await until_closed(socket);
            note_close();
            co_return false;
        case ScriptedReply::After::finish:
            break;
        }
        // Sent for finished replies alone; after a cut or a hang a chunked body stays without its
        // end marker, so the client sees it as incomplete.
        if (reply.framing == ScriptedReply::Framing::chunked && !(co_await write(socket, "0\r\n\r\n"))) {
            note_close();
            co_return false;
        }
        // In this framing the end of the connection is the end of the body, so no further request
        // can follow.
        if (reply.framing == ScriptedReply::Framing::close) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            socket.close(ignored);
            co_return false;
        }
        co_return true;
    }

    static RecordedRequest parse_head(std::string_view head, int connection)
    {
        RecordedRequest request{.connection = connection};
        auto line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        auto first = line.find(' ');
        // In "POST /v1/x HTTP/1.1" the blanks are at 4 and 10, which gives the 5 characters
        // "/v1/x" as the target.
        auto last = line.rfind(' ');
        request.method = std::string(line.substr(0, first));
        request.target = std::string(line.substr(first + 1, last - first - 1));
        head.remove_prefix(line_end + 2);
        while (!head.empty()) {
            auto end = head.find("\r\n");
            std::string_view header = head.substr(0, end);
            head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
            auto colon = header.find(':');
            // Also skips the empty line that ends the head.
            if (colon == std::string_view::npos)
                continue;
            std::string_view value = header.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            // A header that occurs twice keeps its last value.
            request.headers[lower(std::string(header.substr(0, colon)))] = std::string(value);
        }
        return request;
    }
};

ScriptedHttpServer::ScriptedHttpServer()
    : ScriptedHttpServer(Script())
{
}

ScriptedHttpServer::ScriptedHttpServer(Script script, std::string address)
    : state_(std::make_shared<State>(address))
    , address_(std::move(address))
{
    state_->script = std::move(script);
    // The acceptor was bound to port 0, so the number the kernel chose has to be read back.
    port_ = state_->acceptor.local_endpoint().port();
    // The accept loop is queued before the thread starts; with no work pending, io.run() would
    // return at once.
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    thread_ = std::thread([state = state_] { state->io.run(); });
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    // run() does not return by itself while the accept loop waits, so it must be stopped before
    // the join.
    state_->io.stop();
    thread_.join();
}

void ScriptedHttpServer::push(ScriptedReply reply)
{
    std::lock_guard held(state_->mutex);
    state_->queue.push_back(std::move(reply));
}

void ScriptedHttpServer::count_bodies(std::string prefix)
{
    std::lock_guard held(state_->mutex);
    state_->counted_prefixes.push_back(std::move(prefix));
}

std::vector<RecordedRequest> ScriptedHttpServer::requests()
{
    std::lock_guard held(state_->mutex);
    return state_->requests;
}

bool ScriptedHttpServer::wait_requests(std::size_t count)
{
    std::unique_lock held(state_->mutex);
    // The predicate is tested first, so requests that have already arrived end the wait at once.
    // It is needed on later wake-ups too, because closes signal the same condition variable.
    return state_->changed.wait_for(held, bounded_wait, [&] { return state_->requests.size() >= count; });
}

bool ScriptedHttpServer::wait_client_close()
{
    std::unique_lock held(state_->mutex);
    // The count is not reset, so after one noted close this returns true immediately.
    return state_->changed.wait_for(held, bounded_wait, [&] { return state_->closes > 0; });
}

int ScriptedHttpServer::client_closes()
{
    std::lock_guard held(state_->mutex);
    return state_->closes;
}

std::uint16_t closed_port()
{
    asio::io_context io;
    // The probe takes a port from the kernel and gives it up on return, which leaves a number that
    // nothing of ours listens on.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

RefusingPort::RefusingPort()
{
    // Bound but never put into listening state: connections are refused, while holding the socket
    // keeps the kernel from handing the port to someone else.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no port to hold on 127.0.0.1");
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort()
{
    if (fd_ >= 0)
        ::close(fd_);
}

SelfSignedTlsServer::SelfSignedTlsServer()
{
    // OpenSSL writes without MSG_NOSIGNAL; the program ignores SIGPIPE process-wide, and so
    // does a test that talks TLS.
    ::signal(SIGPIPE, SIG_IGN);
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("kavra-tls-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    const std::string key = (dir_ / "key.pem").string();
    const std::string cert = (dir_ / "cert.pem").string();
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert
        + "' -days 1 -subj /CN=127.0.0.1 >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0)
        return;
    int pipe_fds[2];
    // Close-on-exec keeps both raw pipe ends out of openssl; the adddup2 below gives it a copy as
    // standard output, which does not carry the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                                     "-key",    key,        "-www"};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // With our write end closed, reading reports the end of the stream if openssl exits, so the
    // loop below cannot block on a dead child.
    out_fd_ = pipe_fds[0];
    if (spawned != 0)
        return;
    pid_ = pid;
    // "ACCEPT 127.0.0.1:PORT" once it listens.
    std::string line;
    char c = 0;
    while (::read(out_fd_, &c, 1) == 1) {
        if (c == '\n') {
            if (auto colon = line.rfind(':'); line.starts_with("ACCEPT") && colon != std::string::npos) {
                port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
                break;
            }
            line.clear();
        } else {
            line += c;
        }
    }
}

SelfSignedTlsServer::~SelfSignedTlsServer()
{
    // The child is killed and reaped before the folder with its key and certificate is removed.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        ::close(out_fd_);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

}  // namespace kavra::test
