#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "core/http/response.hpp"

namespace kavra::http {

namespace detail {
struct Transfer;
}

class MultiDriver;

// The reader's end of one running transfer. Move-only. Dropping it (or calling `cancel`)
// takes the transfer out of its driver and closes its connection, so a half-read answer never
// goes back to the pool.
class Exchange {
public:
    Exchange() = default;
    Exchange(Exchange&&) noexcept;
    Exchange& operator=(Exchange&&) noexcept;
    ~Exchange();

    bool valid() const { return transfer_ != nullptr; }

    // The next event of the transfer (see BodyEvent). Supports per-operation cancellation
    // (for example a time-out raced with `||`): a cancelled wait gives a Failure with
    // `cancelled` set and leaves the transfer as it was. Not to be called again after BodyEnd
    // or a Failure that was not a cancellation. One reader at a time. An event that already
    // waits is returned without suspending.
    boost::asio::awaitable<BodyEvent> next();
    // Every event that waits, in order, or when none does the ones that arrive next: the
    // driver wakes a waiting reader once per pass over its sockets, whatever that pass read,
    // so a reader of batches costs one resume per batch rather than one per chunk. Never
    // empty; cancellation and the rules of `next` apply alike (a cancelled wait gives one
    // Failure with `cancelled` set). A chunk past the cap ends the batch with the over-cap
    // Failure in its place.
    boost::asio::awaitable<std::vector<BodyEvent>> next_batch();
    // The next event when one is already waiting, without suspending; none otherwise.
    std::optional<BodyEvent> try_next();
    // Every event that already waits, as `next_batch` gives them, without suspending; empty
    // when none does.
    std::vector<BodyEvent> try_batch();

    // Stops the transfer now. Idempotent.
    void cancel();

    // Caps the body this reader takes at `cap_bytes`, counted from its first byte (bytes taken
    // before the call count too). A chunk that would pass the cap is never handed over: the
    // transfer stops and the reader gets a Failure with `over_cap` set instead, so a reader that
    // collects a whole answer holds at most `cap_bytes` of it. Without a call the body is
    // unlimited, as a stream's is.
    void cap_body(std::size_t cap_bytes);

    // The most body bytes that have waited for this reader at once (for tests and benchmarks).
    std::size_t peak_queued_bytes() const;

private:
    friend class MultiDriver;
    explicit Exchange(std::shared_ptr<detail::Transfer> transfer);

    // The event as the reader gets it: a chunk past the cap becomes the over-cap failure.
    BodyEvent within_cap(BodyEvent event);
    std::vector<BodyEvent> batch_within_cap(std::vector<BodyEvent> batch);

    std::shared_ptr<detail::Transfer> transfer_;
    std::size_t body_cap_bytes_ = static_cast<std::size_t>(-1);
    std::size_t body_taken_bytes_ = 0;
};

// One libcurl multi handle driven from Asio: curl's sockets are watched with
// `posix::stream_descriptor::async_wait` and its timer with a steady timer, and every curl call
// of the multi handle and its transfers runs on one strand of the given executor. Thread-safe:
// transfers may be started and read from any thread. The executor's context must outlive the
// driver's running transfers.
//
// Hand-offs between the strand and the readers are continuations: a reader woken by the strand,
// and strand work started by a reader, run next on the thread that asked for them when that
// thread belongs to the same pool, so a transfer's bytes are read where they arrived and no
// other thread has to be woken for them.
class MultiDriver : public std::enable_shared_from_this<MultiDriver> {
public:
    // The body bytes a transfer holds for a slow reader before it is paused: 64 of the
    // client's 64 KB reads.
    static constexpr std::size_t default_queued_bytes = 4 * 1024 * 1024;

    // Fails (null) only when libcurl cannot make a multi handle.
    static std::shared_ptr<MultiDriver> create(boost::asio::any_io_executor executor);
    ~MultiDriver();

    MultiDriver(const MultiDriver&) = delete;
    MultiDriver& operator=(const MultiDriver&) = delete;

    // Starts a transfer of `easy` (a `CURL*` set up with the URL, method, headers and body).
    // The driver installs its own header, write and error-buffer callbacks. `owner` keeps alive
    // what the handle points into (the handle itself, header lists, the body) and is released
    // only after the handle left the multi handle. Once `queued_bytes` of body wait for the
    // reader the transfer is paused until the reader has taken half of them, so what waits stays
    // within that bound plus one chunk of libcurl's however slowly the answer is read.
    Exchange start(void* easy, std::shared_ptr<void> owner, std::size_t queued_bytes = default_queued_bytes);

    // The number of transfers in the multi handle (for tests and benchmarks).
    std::size_t running() const;

    struct Impl;  // internal

private:
    explicit MultiDriver(boost::asio::any_io_executor executor);
    std::unique_ptr<Impl> impl_;

    friend class Exchange;
    friend struct detail::Transfer;
};

}  // namespace kavra::http
