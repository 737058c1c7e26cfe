#include "site/pooled_file_writes.hpp"

#include <utility>

#include "core/runtime.hpp"

namespace kavra::site {

namespace asio = boost::asio;

PooledFileWrites::PooledFileWrites(Runtime& runtime, Write write, std::size_t batch_bytes)
    : runtime_(runtime)
    , write_(std::move(write))
    , batch_bytes_(batch_bytes)
{
}

asio::awaitable<Result<void>> PooledFileWrites::append(std::string_view piece)
{
    batch_.append(piece);
    if (batch_.size() < batch_bytes_)
        co_return Result<void>();
    auto flushing = flush();
    co_return co_await std::move(flushing);
}

asio::awaitable<Result<void>> PooledFileWrites::flush()
{
    if (batch_.empty())
        co_return Result<void>();
    // The job borrows the batch: a running job is always awaited to its end, even when the
    // wait is cancelled.
    std::function<Result<void>()> job = [this] { return write_(batch_); };
    auto writing = run_blocking_result(runtime_, job);
    auto written = co_await std::move(writing);
    batch_.clear();
    co_return written;
}

}  // namespace kavra::site
