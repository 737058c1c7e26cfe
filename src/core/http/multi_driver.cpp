#include "core/http/multi_driver.hpp"

#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace kavra::http {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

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
        : strand(asio::make_strand(asio::prefer(executor, asio::execution::relationship.continuation)))
        , timer(strand)
    {
    }

    Strand strand;
    asio::steady_timer timer;
    // Transfers that got events during the current pass; their readers are woken at its end.
    std::vector<std::shared_ptr<detail::Transfer>> to_wake;
    CURLM* multi = nullptr;
    std::weak_ptr<MultiDriver> self;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
    std::unordered_map<CURL*, std::shared_ptr<detail::Transfer>> active;
    std::atomic<std::size_t> running{0};
};

namespace detail {

// A reader waiting for events: its completion handler and the executor it resumes on.
class Waiter {
public:
    virtual ~Waiter() = default;
    // Hands `ec` to the reader on its own executor, as a continuation of the calling thread's
    // work: on a thread of the reader's pool the reader runs next on that thread.
    virtual void complete(boost::system::error_code ec) = 0;
};

template<typename Handler>
class WaiterOf final : public Waiter {
public:
    WaiterOf(Handler handler, const asio::any_io_executor& fallback)
        : handler_(std::move(handler))
        , executor_(asio::prefer(asio::get_associated_executor(handler_, fallback),
                                 asio::execution::outstanding_work.tracked))
    {
    }

    void complete(boost::system::error_code ec) override
    {
        asio::defer(executor_, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
    }

private:
    Handler handler_;
    asio::any_io_executor executor_;
};

class WaitRegistry;

// One transfer, shared by the driver (while it is in the multi handle) and its reader.
// Members marked "strand" are touched only on the driver's strand; the reader and the strand
// meet only in the fields under `mutex`.
struct Transfer : std::enable_shared_from_this<Transfer> {
    Transfer(std::shared_ptr<MultiDriver> owner_driver, CURL* handle, std::shared_ptr<void> handle_owner,
             std::size_t capacity_bytes);
    ~Transfer();

    MultiDriver::Impl& impl() { return *driver->impl_; }

    // strand. Queues an event for the reader. A head or a terminal event always fits; a chunk
    // that comes while the queued body bytes are at the bound gives false, and the caller pauses
    // the transfer (libcurl hands the same bytes again on resume). The queue so holds at most the
    // bound plus one chunk. The reader is woken once the current pass is over.
    bool deliver(BodyEvent event);

    // The reader's side: takes up to `most` waiting events (all with none), and asks the strand
    // to resume a paused transfer once the queued bytes have drained to half the bound.
    std::vector<BodyEvent> take(std::size_t most);
    std::optional<BodyEvent> take_one();

    // Waits until an event is queued (or the wait is cancelled).
    asio::awaitable<boost::system::error_code> wait();

    // strand
    void make_room();
    void stop();
    void wake_reader();

    // Drops a waiting reader without completing it: its context is going away.
    std::unique_ptr<Waiter> abandon_waiter();

    std::shared_ptr<MultiDriver> driver;
    CURL* easy = nullptr;
    std::shared_ptr<void> owner;  // strand; released once the handle left the multi handle
    std::shared_ptr<WaitRegistry> registry;

    std::mutex mutex;
    std::deque<BodyEvent> events;
    std::size_t queued_bytes = 0;  // of the body chunks in `events`
    std::size_t peak_bytes = 0;    // the most `queued_bytes` has been
    const std::size_t capacity_bytes;
    const std::size_t resume_at_bytes;
    bool paused = false;
    bool wake_posted = false;
    std::unique_ptr<Waiter> waiter;
    std::uint64_t wait_number = 0;

    // strand
    ResponseHead head;
    bool head_sent = false;
    bool in_multi = false;
    bool stopped = false;
    bool wake_listed = false;
    char error_buffer[CURL_ERROR_SIZE] = {};
};

// The transfers of one execution context, so that readers still waiting when the context shuts
// down are dropped with it: a waiting reader holds its transfer, and the transfer would hold the
// reader for ever. Shared with the transfers, which may outlive the context.
class WaitRegistry {
public:
    void add(Transfer* transfer)
    {
        std::lock_guard held(mutex_);
        transfers_.emplace(transfer, transfer->weak_from_this());
    }
    void remove(Transfer* transfer)
    {
        std::lock_guard held(mutex_);
        transfers_.erase(transfer);
    }

    void drop_waiters()
    {
        std::vector<std::shared_ptr<Transfer>> live;
        {
            std::lock_guard held(mutex_);
            for (auto& [raw, weak] : transfers_) {
                if (auto transfer = weak.lock())
                    live.push_back(std::move(transfer));
            }
        }
        // Destroyed outside every lock: the readers' frames drop their transfers as they go.
        std::vector<std::unique_ptr<Waiter>> dropped;
        for (auto& transfer : live)
            dropped.push_back(transfer->abandon_waiter());
        live.clear();
        dropped.clear();
    }

private:
    std::mutex mutex_;
    std::unordered_map<Transfer*, std::weak_ptr<Transfer>> transfers_;
};

class WaitService : public asio::execution_context::service {
public:
    using key_type = WaitService;
    inline static asio::execution_context::id id;

    explicit WaitService(asio::execution_context& context)
        : asio::execution_context::service(context)
    {
    }

    const std::shared_ptr<WaitRegistry> registry = std::make_shared<WaitRegistry>();

private:
    void shutdown() override { registry->drop_waiters(); }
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
    transfer.deliver(std::move(transfer.head));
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
    if (!transfer.deliver(std::string(data, length)))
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
            transfer->deliver(BodyEnd{});
        } else {
            transfer->deliver(classify(easy, code, transfer->error_buffer));
        }
        curl_multi_remove_handle(impl.multi, easy);
        transfer->in_multi = false;
        transfer->owner.reset();
    }
}

// The end of a pass on the strand: each reader that got events is woken once, however many
// chunks the pass read for it.
void wake_readers(MultiDriver::Impl& impl)
{
    auto listed = std::move(impl.to_wake);
    impl.to_wake.clear();
    for (auto& transfer : listed)
        transfer->wake_reader();
}

void socket_action(MultiDriver::Impl& impl, curl_socket_t socket, int mask)
{
    int running = 0;
    curl_multi_socket_action(impl.multi, socket, mask, &running);
    finish_transfers(impl);
    wake_readers(impl);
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

detail::Transfer::Transfer(std::shared_ptr<MultiDriver> owner_driver, CURL* handle,
                           std::shared_ptr<void> handle_owner, std::size_t bound_bytes)
    : driver(std::move(owner_driver))
    , easy(handle)
    , owner(std::move(handle_owner))
    , capacity_bytes(bound_bytes)
    , resume_at_bytes(bound_bytes / 2)
{
}

detail::Transfer::~Transfer()
{
    if (registry)
        registry->remove(this);
}

bool detail::Transfer::deliver(BodyEvent event)
{
    {
        std::lock_guard held(mutex);
        const auto* chunk = std::get_if<std::string>(&event);
        if (chunk && queued_bytes >= capacity_bytes) {
            paused = true;
            return false;
        }
        if (chunk) {
            queued_bytes += chunk->size();
            peak_bytes = std::max(peak_bytes, queued_bytes);
        }
        events.push_back(std::move(event));
    }
    if (!wake_listed) {
        wake_listed = true;
        impl().to_wake.push_back(shared_from_this());
    }
    return true;
}

void detail::Transfer::wake_reader()
{
    wake_listed = false;
    std::unique_ptr<Waiter> woken;
    {
        std::lock_guard held(mutex);
        if (waiter && !events.empty())
            woken = std::move(waiter);
    }
    if (woken)
        woken->complete({});
}

std::unique_ptr<detail::Waiter> detail::Transfer::abandon_waiter()
{
    std::lock_guard held(mutex);
    return std::move(waiter);
}

std::vector<BodyEvent> detail::Transfer::take(std::size_t most)
{
    std::vector<BodyEvent> taken;
    bool resume = false;
    {
        std::lock_guard held(mutex);
        const std::size_t count = std::min(most, events.size());
        taken.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (const auto* chunk = std::get_if<std::string>(&events.front()))
                queued_bytes -= chunk->size();
            taken.push_back(std::move(events.front()));
            events.pop_front();
        }
        if (paused && queued_bytes <= resume_at_bytes && !wake_posted) {
            wake_posted = true;
            resume = true;
        }
    }
    // A paused transfer is resumed only once the reader has drained half the bound, so a reader
    // that is a little slower than the network costs one pause and one resume per half queue
    // rather than per chunk.
    if (resume)
        asio::defer(impl().strand, [self = shared_from_this()] { self->make_room(); });
    return taken;
}

std::optional<BodyEvent> detail::Transfer::take_one()
{
    auto taken = take(1);
    if (taken.empty())
        return std::nullopt;
    return std::move(taken.front());
}

asio::awaitable<boost::system::error_code> detail::Transfer::wait()
{
    auto initiate = [this](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto fallback = impl().strand.get_inner_executor();
        std::unique_ptr<Waiter> ready;
        {
            std::lock_guard held(mutex);
            auto pending = std::make_unique<WaiterOf<Handler>>(std::move(handler), fallback);
            if (!events.empty()) {
                ready = std::move(pending);
            } else {
                waiter = std::move(pending);
                const std::uint64_t number = ++wait_number;
                if (slot.is_connected()) {
                    slot.assign([weak = weak_from_this(), number](asio::cancellation_type type) {
                        if (type == asio::cancellation_type::none)
                            return;
                        auto transfer = weak.lock();
                        if (!transfer)
                            return;
                        std::unique_ptr<Waiter> cancelled;
                        {
                            std::lock_guard guard(transfer->mutex);
                            if (transfer->wait_number == number)
                                cancelled = std::move(transfer->waiter);
                        }
                        if (cancelled)
                            cancelled->complete(asio::error::operation_aborted);
                    });
                }
            }
        }
        // Events came between the reader's look and its wait: it goes on at once.
        if (ready)
            ready->complete({});
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
    co_return ec;
}

void detail::Transfer::make_room()
{
    bool resume = false;
    {
        std::lock_guard held(mutex);
        wake_posted = false;
        resume = paused;
        paused = false;
    }
    if (resume && in_multi && !stopped) {
        // libcurl hands the held bytes over within this call.
        curl_easy_pause(easy, CURLPAUSE_CONT);
        finish_transfers(impl());
        wake_readers(impl());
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

Exchange MultiDriver::start(void* handle, std::shared_ptr<void> owner, std::size_t queued_bytes)
{
    CURL* easy = static_cast<CURL*>(handle);
    auto transfer = std::make_shared<detail::Transfer>(shared_from_this(), easy, std::move(owner),
                                                       std::max<std::size_t>(queued_bytes, 1));
    auto& context = asio::query(impl_->strand.get_inner_executor(), asio::execution::context);
    transfer->registry = asio::use_service<detail::WaitService>(context).registry;
    transfer->registry->add(transfer.get());
    // The handle is not shared yet, so it can be set up on the caller's thread.
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
    asio::defer(impl_->strand, [transfer] {
        if (transfer->stopped)
            return;
        auto& impl = transfer->impl();
        if (CURLMcode code = curl_multi_add_handle(impl.multi, transfer->easy); code != CURLM_OK) {
            transfer->deliver(Failure{.cause = curl_multi_strerror(code)});
            transfer->owner.reset();
            wake_readers(impl);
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
    asio::defer(strand, StopTransfer(std::move(transfer)));
}

void Exchange::cap_body(std::size_t cap_bytes)
{
    body_cap_bytes_ = cap_bytes;
}

std::size_t Exchange::peak_queued_bytes() const
{
    if (!transfer_)
        return 0;
    std::lock_guard held(transfer_->mutex);
    return transfer_->peak_bytes;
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

namespace {

// A wait that was woken just as its awaiter was cancelled (a time-out raced with `||` that won)
// takes nothing: the awaiter throws its result away, and the events stay for the next read.
bool was_cancelled(const asio::cancellation_state& state)
{
    return state.cancelled() != asio::cancellation_type::none;
}

Failure cancelled_wait(boost::system::error_code ec)
{
    if (!ec)
        ec = asio::error::operation_aborted;
    return Failure{.cancelled = true, .cause = ec.message()};
}

}  // namespace

std::optional<BodyEvent> Exchange::try_next()
{
    if (!transfer_)
        return std::nullopt;
    auto transfer = transfer_;
    auto taken = transfer->take_one();
    if (!taken)
        return taken;
    return within_cap(std::move(*taken));
}

asio::awaitable<BodyEvent> Exchange::next()
{
    auto transfer = transfer_;
    if (!transfer)
        co_return Failure{.cancelled = true, .cause = "the transfer was stopped"};
    for (;;) {
        if (auto taken = transfer->take_one())
            co_return within_cap(std::move(*taken));
        if (auto ec = co_await transfer->wait(); ec || was_cancelled(co_await asio::this_coro::cancellation_state))
            co_return cancelled_wait(ec);
    }
}

std::vector<BodyEvent> Exchange::batch_within_cap(std::vector<BodyEvent> batch)
{
    for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i] = within_cap(std::move(batch[i]));
        if (std::holds_alternative<Failure>(batch[i])) {
            batch.resize(i + 1);
            break;
        }
    }
    return batch;
}

std::vector<BodyEvent> Exchange::try_batch()
{
    if (!transfer_)
        return {};
    auto transfer = transfer_;
    return batch_within_cap(transfer->take(static_cast<std::size_t>(-1)));
}

asio::awaitable<std::vector<BodyEvent>> Exchange::next_batch()
{
    auto transfer = transfer_;
    std::vector<BodyEvent> batch;
    if (!transfer) {
        batch.emplace_back(Failure{.cancelled = true, .cause = "the transfer was stopped"});
        co_return batch;
    }
    for (;;) {
        batch = transfer->take(static_cast<std::size_t>(-1));
        if (!batch.empty())
            co_return batch_within_cap(std::move(batch));
        if (auto ec = co_await transfer->wait(); ec || was_cancelled(co_await asio::this_coro::cancellation_state)) {
            batch.emplace_back(cancelled_wait(ec));
            co_return batch;
        }
    }
}

}  // namespace kavra::http
