#include "workspace/git/git_job.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavra::workspace {

asio::awaitable<void> stop_git_when_cancelled(std::shared_ptr<GitStop> stop)
{
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // Ends only when cancelled: by the awaiting task, or by the race once the job has returned
    // (the stop then finds nothing running).
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    stop->stop();
}

}  // namespace kavra::workspace
