#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "workspace/remote/remote_runner.hpp"

namespace kavra::workspace {

// Joins identical read-only remote calls in flight: while a call with a key runs, later calls
// with the same key wait for it and get its result instead of starting a process of their own.
// The key is the caller's (its command and arguments). For blocking threads; thread-safe.
class SingleFlight {
public:
    Result<RemoteOutput> run(const std::string& key, const std::function<Result<RemoteOutput>()>& work);

private:
    struct Flight {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<RemoteOutput>> result;
    };

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace kavra::workspace
