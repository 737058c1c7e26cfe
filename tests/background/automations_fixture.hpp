#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "background/automation_records.hpp"
#include "background/automations_store.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/store.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

// Shared pieces of the automations tests: local times in Europe/Berlin, a clock the test
// sets, a start seam the test can hold, and the dispatcher with a home folder of its own.
namespace kavra::test {

// Every test of this program reads schedules in Berlin time, set before any thread starts.
inline const bool berlin_zone = [] {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    return true;
}();

// Unix seconds of a Berlin wall-clock time that exists once (through the C library's mktime,
// not the code under test).
inline std::int64_t berlin(int year, int month, int day, int hour, int minute, int second = 0)
{
    struct tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return static_cast<std::int64_t>(::mktime(&local));
}

// Unix seconds of a UTC time.
inline std::int64_t utc(int year, int month, int day, int hour, int minute, int second = 0)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<std::int64_t>(::timegm(&t));
}

inline std::chrono::system_clock::time_point at_unix(std::int64_t seconds)
{
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// The test's wall clock.
class FakeClock {
public:
    void set(std::chrono::system_clock::time_point now)
    {
        std::lock_guard held(mutex_);
        now_ = now;
    }
    void set_unix(std::int64_t seconds) { set(at_unix(seconds)); }
    std::chrono::system_clock::time_point now() const
    {
        std::lock_guard held(mutex_);
        return now_;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point now_{};
};

// The agent start of automation runs as the test sees it: every request is recorded; while
// held it waits (polling) until released; then it answers the failure set, or success.
class StartSeam : public std::enable_shared_from_this<StartSeam> {
public:
    background::RunStarter starter()
    {
        std::weak_ptr<StartSeam> weak = weak_from_this();
        return [weak](background::RunStart run) { return start(weak.lock(), std::move(run)); };
    }
    void hold() { held_ = true; }
    void release() { held_ = false; }
    void fail_with(std::string text)
    {
        std::lock_guard held(mutex_);
        failure_ = std::move(text);
    }
    bool reached() const { return reached_; }
    std::vector<background::RunStart> calls() const
    {
        std::lock_guard held(mutex_);
        return calls_;
    }

private:
    static boost::asio::awaitable<Result<void>> start(std::shared_ptr<StartSeam> seam, background::RunStart run)
    {
        {
            std::lock_guard held(seam->mutex_);
            seam->calls_.push_back(std::move(run));
        }
        seam->reached_ = true;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (seam->held_) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        std::lock_guard held(seam->mutex_);
        if (seam->failure_)
            co_return Error(*seam->failure_);
        co_return Result<void>();
    }

    std::atomic<bool> held_{false};
    std::atomic<bool> reached_{false};
    mutable std::mutex mutex_;
    std::vector<background::RunStart> calls_;
    std::optional<std::string> failure_;
};

// A complete task as the settings screen sends it: daily at 09:00, enabled.
inline Json task_args(const std::string& id = "t1", const std::string& title = "Отчёт")
{
    return Json{{"id", id},
                {"title", title},
                {"prompt", "  Собери отчёт  "},
                {"cwd", ""},
                {"providerId", "p"},
                {"model", "m"},
                {"mode", "default"},
                {"schedule", Json{{"kind", "daily"}, {"time", "09:00"}}},
                {"enabled", true}};
}

inline background::AutomationTask stored_task(const std::string& id = "t1", const std::string& title = "Отчёт")
{
    auto task = background::read_task(task_args(id, title));
    EXPECT_TRUE(task);
    task->prompt = "Собери отчёт";
    return *task;
}

// The dispatcher over a home folder of its own, the test's clock and start seam installed.
class AutomationsTest : public ::testing::Test {
protected:
    AutomationsTest()
    {
        clock->set_unix(berlin(2025, 1, 10, 8, 0));
        automations().set_clock([clock = clock] { return clock->now(); });
        automations().set_run_starter(seam->starter());
    }

    background::Automations& automations() { return harness.app().state<background::Automations>(); }

    // Replaces the stored tasks (memory and file).
    void put_tasks(std::vector<background::AutomationTask> tasks)
    {
        auto held = automations().lock();
        automations().record(held).tasks = std::move(tasks);
        ASSERT_TRUE(automations().save(held));
    }
    std::vector<background::AutomationTask> tasks()
    {
        auto held = automations().lock();
        return automations().record(held).tasks;
    }
    background::AutomationTask task(const std::string& id = "t1")
    {
        for (auto& t : tasks()) {
            if (t.id == id)
                return t;
        }
        ADD_FAILURE() << "no task " << id;
        return {};
    }
    std::size_t active_runs()
    {
        auto held = automations().lock();
        return automations().record(held).running.size();
    }
    Json file()
    {
        auto text = read_text_file(harness.home() / "automations.json");
        if (!text)
            return nullptr;
        auto parsed = parse_json(*text);
        return parsed ? *parsed : Json(nullptr);
    }
    // Runs `work` on the runtime, pumping the main thread until it ends.
    void run(boost::asio::awaitable<void> work)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        boost::asio::co_spawn(harness.app().runtime().executor(), std::move(work),
                              [done](std::exception_ptr) { *done = true; });
        ASSERT_TRUE(harness.pump_until([&] { return done->load(); }));
    }

    AppHarness harness;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<StartSeam> seam = std::make_shared<StartSeam>();
};

}  // namespace kavra::test
