// The real dispatcher without windows for benchmarks: a HeadlessCore on a home folder of the
// benchmark's choosing, driven from the calling thread as the program's main thread.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "app/headless.hpp"
#include "host/main_queue.hpp"
#include "core/json.hpp"

namespace kavra::bench {

class DispatcherDriver {
public:
    explicit DispatcherDriver(const std::filesystem::path& home)
    {
        ::setenv("KAVRA_HOME", home.c_str(), 1);
        app::HeadlessOptions options;
        options.args = {"kavra"};
        core_ = std::make_unique<app::HeadlessCore>(queue_, options);
    }

    // Calls a command and waits for its answer; aborts on a failure, which would make any
    // figure meaningless.
    std::string invoke(const std::string& command, Json args, std::optional<host::RawBody> body = {})
    {
        auto answer = std::make_shared<Answer>(queue_);
        host::Invocation invocation;
        invocation.command = command;
        invocation.args = std::move(args);
        invocation.body = std::move(body);
        invocation.responder = answer;
        core_->dispatcher().invoke(std::move(invocation));
        while (!answer->done())
            queue_->pump(std::chrono::milliseconds(10));
        if (answer->failed())
            std::abort();
        return answer->text();
    }

private:
    // Wakes the pumping thread when the answer comes, so no pump wait is added to a figure.
    class Answer final : public host::Responder {
    public:
        explicit Answer(std::shared_ptr<host::MainQueue> queue)
            : queue_(std::move(queue))
        {
        }
        void resolve(const Json& value) override { finish(value.dump(), false); }
        void resolve_text(std::string json_text) override { finish(std::move(json_text), false); }
        void reject(const std::string& message) override { finish(message, true); }
        bool done()
        {
            std::lock_guard held(mutex_);
            return done_;
        }
        bool failed()
        {
            std::lock_guard held(mutex_);
            return failed_;
        }
        std::string text()
        {
            std::lock_guard held(mutex_);
            return text_;
        }

    private:
        void finish(std::string text, bool failed)
        {
            std::lock_guard held(mutex_);
            text_ = std::move(text);
            failed_ = failed;
            done_ = true;
            queue_->notify();
        }
        std::shared_ptr<host::MainQueue> queue_;
        std::mutex mutex_;
        std::string text_;
        bool failed_ = false;
        bool done_ = false;
    };

    std::shared_ptr<host::MainQueue> queue_ = std::make_shared<host::MainQueue>();
    std::unique_ptr<app::HeadlessCore> core_;
};

}  // namespace kavra::bench
