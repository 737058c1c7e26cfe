/*
 * The first caller with a key enters a Flight in the map and runs the work with no lock held;
 * later callers wait on that Flight and copy its result.
 */
#include "workspace/remote/single_flight.hpp"

namespace kavra::workspace {

Result<RemoteOutput> SingleFlight::run(const std::string& key, const std::function<Result<RemoteOutput>()>& work)
{
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
        std::lock_guard held(mutex_);
        auto& slot = flights_[key];
        if (!slot) {
            slot = std::make_shared<Flight>();
            leader = true;
        }
        // This shared pointer keeps the Flight alive for its waiters after the leader erases the
        // map entry.
        flight = slot;
    }
    if (!leader) {
        std::unique_lock held(flight->mutex);
        flight->done.wait(held, [&] { return flight->result.has_value(); });
        return *flight->result;
    }
    Result<RemoteOutput> result = work();
    {
        // Removed before the result is published: a call that comes after it starts afresh.
        std::lock_guard held(mutex_);
        flights_.erase(key);
    }
    {
        std::lock_guard held(flight->mutex);
        flight->result = result;
    }
    flight->done.notify_all();
    return result;
}

}  // namespace kavra::workspace
