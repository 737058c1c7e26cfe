#pragma once

#include <boost/asio/awaitable.hpp>

#include "host/app.hpp"
#include "host/call.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace kavra::background {

// The asynchronous command of a body that reads, locks or writes a store (a file read, the
// store's lock, an fsync): the whole body, its argument checks included, runs on the blocking
// pool, so the main thread never waits for the disk or for another writer's lock. The answer
// is the body's own.
template<Result<Json> (*Body)(host::Call&)>
boost::asio::awaitable<Result<Json>> on_blocking_pool(host::Call& call)
{
    auto job = [&call] { return Body(call); };
    co_return co_await run_blocking_result(call.app().runtime(), job);
}

}  // namespace kavra::background
