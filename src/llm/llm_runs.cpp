/*
 * Keeps the running requests by id and stops them through their abort handles. A handle that is
 * replaced or cancelled is taken out under the lock and aborted after its release.
 */
#include "llm/llm_runs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace kavra::llm {

// The channel has room for one message, so an abort that comes before `wait` is kept for it.
RunAbort::RunAbort(boost::asio::any_io_executor executor)
    : stop_(std::make_shared<Stop>(std::move(executor), 1))
{
}

void RunAbort::abort()
{
    if (aborted_.exchange(true))
        return;
    (void)stop_->try_send(boost::system::error_code());
}

boost::asio::awaitable<void> RunAbort::wait()
{
    // The local copy keeps the channel alive if this object is destroyed during the wait.
    auto stop = stop_;
    (void)co_await stop->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

void LlmRuns::start(const std::string& id, std::uint64_t generation, std::shared_ptr<RunAbort> abort)
{
    std::shared_ptr<RunAbort> replaced;
    {
        std::lock_guard held(mutex_);
        auto& entry = entries_[id];
        replaced = std::exchange(entry.abort, std::move(abort));
        entry.generation = generation;
    }
    if (replaced)
        replaced->abort();
}

void LlmRuns::finish(const std::string& id, std::uint64_t generation)
{
    std::lock_guard held(mutex_);
    // When run 6 has replaced run 5 under the same id, the late finish of run 5 must leave the
    // entry alone.
    if (auto found = entries_.find(id); found != entries_.end() && found->second.generation == generation)
        entries_.erase(found);
}

bool LlmRuns::cancel(const std::string& id)
{
    std::shared_ptr<RunAbort> abort;
    {
        std::lock_guard held(mutex_);
        auto found = entries_.find(id);
        if (found == entries_.end())
            return false;
        abort = std::move(found->second.abort);
        entries_.erase(found);
    }
    if (abort)
        abort->abort();
    return true;
}

std::size_t LlmRuns::size() const
{
    std::lock_guard held(mutex_);
    return entries_.size();
}

void LlmRuns::set_sign_out(SignOut sign_out)
{
    std::lock_guard held(mutex_);
    sign_out_ = std::move(sign_out);
}

LlmRuns::SignOut LlmRuns::sign_out_override() const
{
    std::lock_guard held(mutex_);
    // Returns a copy, so the caller runs the function without holding the lock.
    return sign_out_;
}

void LlmRuns::set_memory_context(MemoryContext memory_context)
{
    std::lock_guard held(mutex_);
    memory_context_ = std::move(memory_context);
}

LlmRuns::MemoryContext LlmRuns::memory_context_override() const
{
    std::lock_guard held(mutex_);
    return memory_context_;
}

}  // namespace kavra::llm
