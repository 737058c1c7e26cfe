#include "platform/linux/unix_single_instance.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/digest.hpp"
#include "core/file_descriptor.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/within_limit.hpp"

namespace kavra::platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using LocalSocket = asio::local::stream_protocol::socket;

constexpr std::string_view answer_line = "ok\n";
constexpr const char* not_answering = "«Кавра» уже запущена, но не отвечает";

Error instance_error(int error_number, std::string detail)
{
    return Error(ErrorCode::io, "единственный запуск: " + system_text(error_number), std::move(detail));
}

// The folder must be a real folder of ours that nobody else may enter: the socket's own mode
// is not what keeps other users out (a client connects through the path), the folder's is.
Result<void> prepare_folder(const fs::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return instance_error(errno, "create folder " + folder.string());
    struct stat seen {};
    if (::lstat(folder.c_str(), &seen) != 0)
        return instance_error(errno, "inspect folder " + folder.string());
    const std::string shown = folder.string();
    if (S_ISLNK(seen.st_mode))
        return Error(ErrorCode::io, "единственный запуск: " + shown + " — символическая ссылка, а не папка");
    if (!S_ISDIR(seen.st_mode))
        return Error(ErrorCode::io, "единственный запуск: " + shown + " — не папка");
    if (seen.st_uid != ::geteuid())
        return Error(ErrorCode::io, "единственный запуск: папка " + shown + " принадлежит другому пользователю");
    if ((seen.st_mode & 07777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(seen.st_mode & 07777));
        return Error(ErrorCode::io,
                     "единственный запуск: у папки " + shown + " права " + mode + " вместо 0700");
    }
    return {};
}

// The address of the socket `name` in the folder open as `folder_fd` (whose path is `folder`).
// An address holds about a hundred bytes of path; a deeper folder is reached through this
// process's own link to the open folder, which names the same socket file.
Result<sockaddr_un> socket_address(const fs::path& folder, int folder_fd, std::string_view name)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = (folder / std::string(name)).native();
    if (text.size() >= sizeof address.sun_path)
        text = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + std::string(name);
    if (text.size() >= sizeof address.sun_path)
        return instance_error(ENAMETOOLONG, "socket path " + (folder / std::string(name)).string());
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Waits until `fd` has one of `events` (or an error or hang-up, which the next call reports)
// or `deadline` passes. False on the deadline.
bool wait_ready(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd wanted{fd, events, 0};
        int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// What a second start sends: one line that a depth-limited reader takes apart.
std::string second_start_line(const std::vector<std::string>& args, const std::string& cwd)
{
    Json message = Json::object();
    message["args"] = args;
    message["cwd"] = cwd;
    return dump_compact(message) + "\n";
}

std::optional<SecondStart> read_second_start(std::string_view line)
{
    JsonReadOptions options;
    options.max_depth = 2;
    options.duplicates = DuplicateKeys::refuse;
    auto parsed = parse_json(line, options);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto args = parsed->find("args");
    auto cwd = parsed->find("cwd");
    if (args == parsed->end() || !args->is_array() || cwd == parsed->end() || !cwd->is_string())
        return std::nullopt;
    SecondStart start;
    for (const auto& arg : *args) {
        if (!arg.is_string())
            return std::nullopt;
        start.args.push_back(arg.get<std::string>());
    }
    start.cwd = cwd->get<std::string>();
    return start;
}

// The running program's side, owned by the coroutines that use it: the accept loop and each
// connection's reader. The facility object only shares `closed`, so it never touches the
// runtime's objects, which may be gone before it is.
struct Listener {
    Listener(asio::any_io_executor strand, std::function<void(SecondStart)> handler, const Timing& timing,
             std::shared_ptr<std::atomic<bool>> closed_flag)
        : acceptor(strand)
        , second_start(std::move(handler))
        , read_limit(timing.instance_read)
        , accept_pause(timing.instance_connect_retry)
        , closed(std::move(closed_flag))
    {
    }

    asio::local::stream_protocol::acceptor acceptor;
    std::function<void(SecondStart)> second_start;
    Timing::ms read_limit;
    Timing::ms accept_pause;
    std::shared_ptr<std::atomic<bool>> closed;
};

std::optional<uid_t> peer_uid(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return credentials.uid;
}

// One connection: a line from a process of ours, read within the limit, then "ok". Whatever
// else arrives is dropped by returning, which closes the socket; the sender then reports
// that the program does not answer.
asio::awaitable<void> take_second_start(LocalSocket socket, std::shared_ptr<Listener> listener)
{
    if (peer_uid(socket.native_handle()) != ::geteuid())
        co_return;
    std::string line;
    auto reading = asio::async_read_until(socket, asio::dynamic_buffer(line, instance_line_max_bytes), '\n',
                                          asio::as_tuple(asio::use_awaitable));
    auto limited = within_limit(std::move(reading), listener->read_limit);
    auto read = co_await std::move(limited);
    if (!read)
        co_return;
    auto [error, length] = *read;
    if (error)
        co_return;
    auto start = read_second_start(std::string_view(line).substr(0, length - 1));
    if (!start || listener->closed->load())
        co_return;
    listener->second_start(std::move(*start));
    // Three bytes always fit a fresh socket's buffer, so this write does not wait on the peer.
    co_await asio::async_write(socket, asio::buffer(answer_line), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> accept_second_starts(std::shared_ptr<Listener> listener, asio::any_io_executor pool)
{
    for (;;) {
        // Each connection gets a strand of its own, so its read and its time limit never run
        // at once on two threads of the pool.
        asio::any_io_executor strand = asio::make_strand(pool);
        auto [error, socket] =
            co_await listener->acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted || !listener->acceptor.is_open())
            co_return;
        if (error) {
            // Out of descriptors, most likely: pause instead of spinning on the same failure.
            asio::steady_timer pause(co_await asio::this_coro::executor, listener->accept_pause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (listener->closed->load())
            continue;
        asio::co_spawn(strand, take_second_start(std::move(socket), listener), asio::detached);
    }
}

}  // namespace

struct UnixSingleInstance::Impl {
    fs::path folder;
    std::string lock_name;
    std::string socket_name;
    Timing timing;
    std::optional<InstanceRole> role;
    FileDescriptor folder_fd;  // the checked folder, held open for its socket's address
    FileDescriptor lock;
    int listening = -1;  // until `serve` hands it to the runtime's acceptor
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl()
    {
        if (listening >= 0)
            ::close(listening);
    }

    Result<InstanceRole> become_first();
    Result<InstanceRole> hand_over(FileDescriptor socket, const std::string& line);
};

UnixSingleInstance::UnixSingleInstance(fs::path folder, Timing timing, std::string_view name)
    : impl_(std::make_unique<Impl>())
{
    impl_->folder = std::move(folder);
    impl_->lock_name = std::string(name) + ".lock";
    impl_->socket_name = std::string(name) + ".sock";
    impl_->timing = std::move(timing);
}

UnixSingleInstance::~UnixSingleInstance()
{
    // A listener already handed to the runtime stays with it (its coroutines own it); from
    // now on it only drops what arrives.
    impl_->closed->store(true);
}

Result<InstanceRole> UnixSingleInstance::acquire(const std::vector<std::string>& args, const std::string& cwd)
{
    if (impl_->role)
        return *impl_->role;
    if (auto ready = prepare_folder(impl_->folder); !ready)
        return std::move(ready).error();
    impl_->folder_fd = FileDescriptor(::open(impl_->folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!impl_->folder_fd.is_open())
        return instance_error(errno, "open folder " + impl_->folder.string());
    const fs::path lock_path = impl_->folder / impl_->lock_name;
    impl_->lock = FileDescriptor(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!impl_->lock.is_open())
        return instance_error(errno, "open " + lock_path.string());
    auto address = socket_address(impl_->folder, impl_->folder_fd.get(), impl_->socket_name);
    if (!address)
        return std::move(address).error();

    const std::string line = second_start_line(args, cwd);
    const auto deadline = Clock::now() + impl_->timing.instance_connect;
    // The lock is asked again on every round: the holder may die while this start waits for
    // its socket, and then this start is the program.
    for (;;) {
        if (::flock(impl_->lock.get(), LOCK_EX | LOCK_NB) == 0)
            return impl_->become_first();
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return instance_error(errno, "lock " + lock_path.string());
        FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!socket.is_open())
            return instance_error(errno, "socket");
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            impl_->lock = FileDescriptor();
            return impl_->hand_over(std::move(socket), line);
        }
        // Not listening yet (no socket, or the last one's stale file), or its queue is full.
        int failed = errno;
        if (failed != ENOENT && failed != ECONNREFUSED && failed != EAGAIN && failed != EINTR)
            return instance_error(failed, "connect " + impl_->folder.string());
        if (Clock::now() >= deadline)
            return Error(ErrorCode::timed_out, not_answering, "no socket to connect to: " + system_text(failed));
        std::this_thread::sleep_for(impl_->timing.instance_connect_retry);
    }
}

Result<InstanceRole> UnixSingleInstance::Impl::become_first()
{
    const fs::path path = folder / socket_name;
    auto address = socket_address(folder, folder_fd.get(), socket_name);
    if (!address)
        return std::move(address).error();
    // We hold the lock, so a socket file left here belongs to a program that is gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return instance_error(errno, "remove " + path.string());
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return instance_error(errno, "socket");
    auto fail = [socket](std::string step) {
        Error error = instance_error(errno, std::move(step));
        ::close(socket);
        return error;
    };
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return fail("bind " + path.string());
    // The folder already keeps others out; the mode says the same on the file itself.
    if (::chmod(path.c_str(), 0600) != 0)
        return fail("chmod " + path.string());
    // Second starts that come before `serve` wait in this queue.
    if (::listen(socket, SOMAXCONN) != 0)
        return fail("listen " + path.string());
    listening = socket;
    role = InstanceRole::first;
    return InstanceRole::first;
}

Result<InstanceRole> UnixSingleInstance::Impl::hand_over(FileDescriptor socket, const std::string& line)
{
    // The running program answers once it serves, which may be after its own start-up.
    const auto deadline = Clock::now() + timing.instance_answer;
    std::size_t sent = 0;
    while (sent < line.size()) {
        if (!wait_ready(socket.get(), POLLOUT, deadline))
            return Error(ErrorCode::timed_out, not_answering, "sending the arguments timed out");
        ssize_t n = ::send(socket.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return Error(ErrorCode::failed, not_answering, "send: " + system_text(errno));
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    while (answer.find('\n') == std::string::npos && answer.size() < answer_line.size()) {
        if (!wait_ready(socket.get(), POLLIN, deadline))
            return Error(ErrorCode::timed_out, not_answering, "no answer in time");
        char buffer[16];
        ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return Error(ErrorCode::failed, not_answering, "the connection closed without an answer");
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (answer != answer_line)
        return Error(ErrorCode::failed, not_answering, "unexpected answer");
    role = InstanceRole::forwarded;
    return InstanceRole::forwarded;
}

void UnixSingleInstance::serve(Runtime& runtime, const Timing& timing, std::function<void(SecondStart)> second_start)
{
    if (impl_->role != InstanceRole::first || impl_->listening < 0)
        return;
    asio::any_io_executor strand = asio::make_strand(runtime.executor());
    auto listener = std::make_shared<Listener>(strand, std::move(second_start), timing, impl_->closed);
    boost::system::error_code error;
    listener->acceptor.assign(asio::local::stream_protocol(), impl_->listening, error);
    if (error)
        return;
    // The acceptor owns the descriptor from here on.
    impl_->listening = -1;
    asio::co_spawn(strand, accept_second_starts(std::move(listener), runtime.executor()), asio::detached);
}

fs::path instance_folder(std::string_view app_id)
{
    if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir && fs::path(runtime_dir).is_absolute())
        return fs::path(runtime_dir) / std::string(app_id);
    std::error_code ec;
    fs::path temporary = fs::temp_directory_path(ec);
    if (ec)
        temporary = "/tmp";
    return temporary / (std::string(app_id) + "-" + std::to_string(::geteuid()));
}

std::string instance_name(const fs::path& home)
{
    // The real path: a home reached through a link, or written with "..", is the same home.
    std::error_code ec;
    fs::path real = fs::weakly_canonical(fs::absolute(home, ec), ec);
    if (ec)
        real = home.lexically_normal();
    return "instance-" + sha256_hex(real.native()).substr(0, 16);
}

std::unique_ptr<SingleInstance> make_single_instance(std::string_view app_id, const fs::path& home)
{
    return std::make_unique<UnixSingleInstance>(instance_folder(app_id), Timing::defaults(), instance_name(home));
}

}  // namespace kavra::platform
