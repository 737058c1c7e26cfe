#include "core/http/multi_driver.hpp"

#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/text.hpp"

namespace kavra::http {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, BodyEvent)>;

const std::string* ResponseHead::find(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (text::equals_ascii_nocase(key, name))
            return &value;
    }
    return nullptr;
}

namespace {

// A socket that libcurl asked us to watch.
struct SocketWatch {
    explicit SocketWatch(const Strand& strand)
        : descriptor(strand)
    {
    }
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool removed = false;
};

}  // namespace

struct MultiDriver::Impl {
    explicit Impl(asio::any_io_executor executor)
        : strand(asio::make_strand(executor))
        , timer(strand)
    {
    }

    Strand strand;
    asio::steady_timer timer;
    CURLM* multi = nullptr;
    std::weak_ptr<MultiDriver> self;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
    std::unordered_map<CURL*, std::shared_ptr<detail::Transfer>> active;
    std::atomic<std::size_t> running{0};
};

namespace detail {

// One transfer, shared by the driver (while it is in the multi handle) and its reader.
// Members marked "strand" are touched only on the driver's strand; the reader and the strand
// meet only in the channel and in the fields under `mutex`.
struct Transfer : std::enable_shared_from_this<Transfer> {
    Transfer(std::shared_ptr<MultiDriver> owner_driver, CURL* handle, std::shared_ptr<void> handle_owner,
             const Strand& strand, std::size_t capacity)
        : driver(std::move(owner_driver))
        , easy(handle)
        , owner(std::move(handle_owner))
        , channel(strand, capacity)
        , resume_at(capacity / 2)
    {
    }

    MultiDriver::Impl& impl() { return *driver->impl_; }

    // Sends an event now. A head or a terminal event that does not fit is kept until the
    // reader makes room; a chunk that does not fit gives false, and the caller pauses the
    // transfer (libcurl hands the same bytes again on resume).
    bool deliver(BodyEvent event, bool keep)
    {
        std::lock_guard held(mutex);
        if (keep) {
            if (!pending_terminal && channel.try_send(boost::system::error_code(), event)) {
                ++queued;
                return true;
            }
            pending_terminal = std::move(event);
            return false;
        }
        if (!pending_terminal && channel.try_send(boost::system::error_code(), std::move(event))) {
            ++queued;
            return true;
        }
        paused = true;
        return false;
    }

    // The reader took an event: wake the strand when the transfer waits for room. A paused
    // transfer is resumed only once the reader has drained half the queue, so a reader that
    // is a little slower than the network costs one pause and one resume per half queue
    // rather than per chunk; the reader still has the other half to work on meanwhile.
    void after_receive()
    {
        {
            std::lock_guard held(mutex);
            if (queued > 0)
                --queued;
            if (wake_posted || !(pending_terminal || (paused && queued <= resume_at)))
                return;
            wake_posted = true;
        }
        asio::post(impl().strand, [self = shared_from_this()] { self->make_room(); });
    }

    // strand
    void make_room();
    void stop();

    std::shared_ptr<MultiDriver> driver;
    CURL* easy = nullptr;
    std::shared_ptr<void> owner;  // strand; released once the handle left the multi handle
    EventChannel channel;

    std::mutex mutex;
    std::size_t queued = 0;  // events in the channel
    const std::size_t resume_at;
    bool paused = false;
    bool wake_posted = false;
    std::optional<BodyEvent> pending_terminal;

    // strand
    ResponseHead head;
    bool head_sent = false;
    bool in_multi = false;
    bool stopped = false;
    char error_buffer[CURL_ERROR_SIZE] = {};
};

}  // namespace detail

namespace {

using detail::Transfer;

bool is_connect_failure(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

Failure classify(CURL* easy, CURLcode code, const char* error_buffer)
{
    Failure failure;
    if (code == CURLE_OPERATION_TIMEDOUT) {
        failure.timeout = true;
        curl_off_t connect_us = 0;
        // No connection yet: the connect time-out, a connection failure as well.
        if (curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us) == CURLE_OK && connect_us == 0)
            failure.connect = true;
    } else {
        failure.connect = is_connect_failure(code);
    }
    long os_errno = 0;
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
        failure.cause = std::system_category().message(static_cast<int>(os_errno));
    else if (error_buffer && *error_buffer)
        failure.cause = error_buffer;
    else
        failure.cause = curl_easy_strerror(code);
    return failure;
}

// "HTTP/1.1 200 OK" or "HTTP/2 200": the number after the first space.
long status_of(std::string_view line)
{
    auto space = line.find(' ');
    if (space == std::string_view::npos)
        return 0;
    long status = 0;
    for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && status < 100000; ++i)
        status = status * 10 + (line[i] - '0');
    return status;
}

std::string_view trim_line(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Everything below runs on the driver's strand, inside a curl call of ours.

void send_head(Transfer& transfer)
{
    transfer.head_sent = true;
    transfer.deliver(std::move(transfer.head), true);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    if (transfer.head_sent)
        return length;  // trailers
    if (line.starts_with("HTTP/")) {
        transfer.head = ResponseHead{.status = status_of(line)};
        return length;
    }
    std::string_view trimmed = trim_line(line);
    if (trimmed.empty()) {
        // An informational head (100 Continue) is followed by the real one.
        if (transfer.head.status >= 200)
            send_head(transfer);
        return length;
    }
    auto colon = trimmed.find(':');
    if (colon != std::string_view::npos)
        transfer.head.headers.emplace_back(std::string(trimmed.substr(0, colon)),
                                           std::string(trim_line(trimmed.substr(colon + 1))));
    return length;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (transfer.stopped)
        return 0;
    if (!transfer.head_sent) {
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.head.status);
        send_head(transfer);
    }
    if (length == 0)
        return 0;
    if (!transfer.deliver(std::string(data, length), false))
        return CURL_WRITEFUNC_PAUSE;
    return length;
}

void finish_transfers(MultiDriver::Impl& impl)
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(impl.multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL* easy = message->easy_handle;
        CURLcode code = message->data.result;
        auto found = impl.active.find(easy);
        if (found == impl.active.end()) {
            curl_multi_remove_handle(impl.multi, easy);
            continue;
        }
        auto transfer = found->second;
        impl.active.erase(found);
        impl.running = impl.active.size();
        if (code == CURLE_OK) {
            if (!transfer->head_sent) {
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer->head.status);
                send_head(*transfer);
            }
            transfer->deliver(BodyEnd{}, true);
        } else {
            transfer->deliver(classify(easy, code, transfer->error_buffer), true);
        }
        curl_multi_remove_handle(impl.multi, easy);
        transfer->in_multi = false;
        transfer->owner.reset();
    }
}

void socket_action(MultiDriver::Impl& impl, curl_socket_t socket, int mask)
{
    int running = 0;
    curl_multi_socket_action(impl.multi, socket, mask, &running);
    finish_transfers(impl);
}

void arm(MultiDriver::Impl& impl, const std::shared_ptr<SocketWatch>& watch);

// Handlers hold the driver weakly: a driver that is gone has released its sockets.
template<int Mask>
auto socket_ready(std::weak_ptr<MultiDriver> weak, const std::shared_ptr<SocketWatch>& watch, MultiDriver::Impl& impl)
{
    return [weak = std::move(weak), watch, &impl](boost::system::error_code ec) {
        (Mask == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
        auto driver = weak.lock();
        if (!driver || ec || watch->removed)
            return;
        socket_action(impl, watch->fd, Mask);
        arm(impl, watch);
    };
}

void arm(MultiDriver::Impl& impl, const std::shared_ptr<SocketWatch>& watch)
{
    if (watch->removed)
        return;
    if ((watch->what & CURL_POLL_IN) && !watch->reading) {
        watch->reading = true;
        watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                     socket_ready<CURL_CSELECT_IN>(impl.self, watch, impl));
    }
    if ((watch->what & CURL_POLL_OUT) && !watch->writing) {
        watch->writing = true;
        watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                     socket_ready<CURL_CSELECT_OUT>(impl.self, watch, impl));
    }
}

int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*)
{
    auto& impl = *static_cast<MultiDriver::Impl*>(user);
    if (what == CURL_POLL_REMOVE) {
        if (auto found = impl.sockets.find(fd); found != impl.sockets.end()) {
            found->second->removed = true;
            // libcurl closes the descriptor itself; release() only stops watching it.
            (void)found->second->descriptor.release();
            impl.sockets.erase(found);
        }
        return 0;
    }
    auto& watch = impl.sockets[fd];
    if (!watch) {
        watch = std::make_shared<SocketWatch>(impl.strand);
        watch->fd = fd;
        boost::system::error_code ec;
        watch->descriptor.assign(fd, ec);
        if (ec) {
            impl.sockets.erase(fd);
            return -1;
        }
    }
    watch->what = what;
    arm(impl, watch);
    return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user)
{
    auto& impl = *static_cast<MultiDriver::Impl*>(user);
    // libcurl calls only when its next expiry changed, and an expiry that fires early is not
    // asked for again: the timer must always be re-armed to exactly what it says.
    impl.timer.cancel();
    if (timeout_ms < 0)
        return 0;
    // Never call back into libcurl from here: the expiry (at once for 0) runs as a handler.
    impl.timer.expires_after(std::chrono::milliseconds(timeout_ms));
    impl.timer.async_wait([weak = impl.self, &impl](boost::system::error_code ec) {
        auto driver = weak.lock();
        if (!driver || ec)
            return;
        socket_action(impl, CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

}  // namespace

void detail::Transfer::make_room()
{
    bool resume = false;
    {
        std::lock_guard held(mutex);
        wake_posted = false;
        if (pending_terminal && channel.try_send(boost::system::error_code(), *pending_terminal)) {
            pending_terminal.reset();
            ++queued;
        }
        resume = paused;
        paused = false;
    }
    if (resume && in_multi && !stopped) {
        curl_easy_pause(easy, CURLPAUSE_CONT);
        finish_transfers(impl());
    }
}

void detail::Transfer::stop()
{
    if (stopped)
        return;
    stopped = true;
    auto& driver_impl = impl();
    if (in_multi) {
        // Removing a transfer that has not finished closes its connection.
        curl_multi_remove_handle(driver_impl.multi, easy);
        in_multi = false;
        driver_impl.active.erase(easy);
        driver_impl.running = driver_impl.active.size();
    }
    owner.reset();
}

MultiDriver::MultiDriver(asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(std::move(executor)))
{
}

std::shared_ptr<MultiDriver> MultiDriver::create(asio::any_io_executor executor)
{
    std::shared_ptr<MultiDriver> driver(new MultiDriver(std::move(executor)));
    Impl& impl = *driver->impl_;
    impl.self = driver;
    impl.multi = curl_multi_init();
    if (!impl.multi)
        return nullptr;
    bool ok = curl_multi_setopt(impl.multi, CURLMOPT_SOCKETFUNCTION, &on_socket) == CURLM_OK
        && curl_multi_setopt(impl.multi, CURLMOPT_SOCKETDATA, &impl) == CURLM_OK
        && curl_multi_setopt(impl.multi, CURLMOPT_TIMERFUNCTION, &on_timer) == CURLM_OK
        && curl_multi_setopt(impl.multi, CURLMOPT_TIMERDATA, &impl) == CURLM_OK;
    if (!ok)
        return nullptr;
    return driver;
}

MultiDriver::~MultiDriver()
{
    Impl& impl = *impl_;
    for (auto& [fd, watch] : impl.sockets) {
        watch->removed = true;
        (void)watch->descriptor.release();
    }
    impl.sockets.clear();
    impl.timer.cancel();
    if (impl.multi) {
        // Nothing may call back into a driver that is going away.
        curl_multi_setopt(impl.multi, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(impl.multi, CURLMOPT_TIMERFUNCTION, nullptr);
        for (auto& [easy, transfer] : impl.active)
            curl_multi_remove_handle(impl.multi, easy);
        curl_multi_cleanup(impl.multi);
    }
}

Exchange MultiDriver::start(void* handle, std::shared_ptr<void> owner, std::size_t queued_chunks)
{
    CURL* easy = static_cast<CURL*>(handle);
    // Room for the head and the end besides the chunks, so neither ever waits on its own.
    auto transfer = std::make_shared<detail::Transfer>(shared_from_this(), easy, std::move(owner), impl_->strand,
                                                       std::max<std::size_t>(queued_chunks, 1) + 2);
    // The handle is not shared yet, so it can be set up on the caller's thread.
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
    asio::post(impl_->strand, [transfer] {
        if (transfer->stopped)
            return;
        auto& impl = transfer->impl();
        if (CURLMcode code = curl_multi_add_handle(impl.multi, transfer->easy); code != CURLM_OK) {
            transfer->deliver(Failure{.cause = curl_multi_strerror(code)}, true);
            transfer->owner.reset();
            return;
        }
        transfer->in_multi = true;
        impl.active[transfer->easy] = transfer;
        impl.running = impl.active.size();
    });
    return Exchange(std::move(transfer));
}

std::size_t MultiDriver::running() const
{
    return impl_->running;
}

Exchange::Exchange(std::shared_ptr<detail::Transfer> transfer)
    : transfer_(std::move(transfer))
{
}

Exchange::Exchange(Exchange&& other) noexcept = default;

Exchange& Exchange::operator=(Exchange&& other) noexcept
{
    if (this != &other) {
        cancel();
        transfer_ = std::move(other.transfer_);
        body_cap_bytes_ = other.body_cap_bytes_;
        body_taken_bytes_ = other.body_taken_bytes_;
    }
    return *this;
}

Exchange::~Exchange()
{
    cancel();
}

namespace {

// The posted stop of a cancelled transfer. The driver's table of running transfers and each
// transfer hold one another until the stop runs; when the executor's context is torn down first,
// the stop is destroyed without running, and then it stops the transfer itself (nothing runs on
// the strand any more), so neither the transfer nor the driver and its connections are leaked.
class StopTransfer {
public:
    explicit StopTransfer(std::shared_ptr<Transfer> transfer)
        : transfer_(std::move(transfer))
    {
    }
    StopTransfer(StopTransfer&&) noexcept = default;
    StopTransfer& operator=(StopTransfer&&) = delete;
    ~StopTransfer()
    {
        if (transfer_)
            transfer_->stop();
    }

    void operator()()
    {
        std::exchange(transfer_, nullptr)->stop();
    }

private:
    std::shared_ptr<Transfer> transfer_;
};

}  // namespace

void Exchange::cancel()
{
    auto transfer = std::move(transfer_);
    if (!transfer)
        return;
    auto& strand = transfer->impl().strand;
    asio::post(strand, StopTransfer(std::move(transfer)));
}

void Exchange::cap_body(std::size_t cap_bytes)
{
    body_cap_bytes_ = cap_bytes;
}

BodyEvent Exchange::within_cap(BodyEvent event)
{
    auto* chunk = std::get_if<std::string>(&event);
    if (!chunk)
        return event;
    if (chunk->size() > body_cap_bytes_ - std::min(body_taken_bytes_, body_cap_bytes_)) {
        // The rest is never read: the connection closes rather than going back to the pool.
        cancel();
        return Failure{.over_cap = true,
                       .cause = "the body is larger than " + std::to_string(body_cap_bytes_) + " bytes"};
    }
    body_taken_bytes_ += chunk->size();
    return event;
}

std::optional<BodyEvent> Exchange::try_next()
{
    if (!transfer_)
        return std::nullopt;
    std::optional<BodyEvent> taken;
    transfer_->channel.try_receive([&](boost::system::error_code ec, BodyEvent event) {
        if (!ec)
            taken = std::move(event);
    });
    if (!taken)
        return taken;
    transfer_->after_receive();
    return within_cap(std::move(*taken));
}

asio::awaitable<BodyEvent> Exchange::next()
{
    auto transfer = transfer_;
    if (!transfer)
        co_return Failure{.cancelled = true, .cause = "the transfer was stopped"};
    auto received = co_await transfer->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(received))
        co_return Failure{.cancelled = true, .cause = std::get<0>(received).message()};
    transfer->after_receive();
    co_return within_cap(std::move(std::get<1>(received)));
}

}  // namespace kavra::http
