#pragma once

#include <filesystem>
#include <functional>
#include <mutex>

#include "core/result.hpp"

namespace kavra::host {
class App;
class Dispatcher;
}  // namespace kavra::host

// Installing a release that the check recorded: at once on the user's request, with progress,
// or by itself once the program has been left alone, then restarting into the new program.
namespace kavra::site::update {

// What an install needs of the program around it. Registered at start-up; tests replace the
// executable and the restart. Thread-safe.
class Installer {
public:
    // Runs on the main thread after a successful install. The program's own restart returns
    // only when it failed; a test's may return success.
    using Restart = std::function<Result<void>(const std::filesystem::path& program)>;
    // Whether nothing runs that an install would cut short (agent runs, background shell tasks,
    // message streams, web-view downloads, terminals). Reads each registry in turn.
    using NothingRunning = std::function<bool()>;

    Installer(std::filesystem::path program, Restart restart, NothingRunning nothing_running)
        : program_(std::move(program))
        , restart_(std::move(restart))
        , nothing_running_(std::move(nothing_running))
    {
    }

    // The running executable's real path, taken once at start-up.
    std::filesystem::path program() const
    {
        std::lock_guard held(mutex_);
        return program_;
    }
    void set_program(std::filesystem::path program)
    {
        std::lock_guard held(mutex_);
        program_ = std::move(program);
    }
    Restart restart() const
    {
        std::lock_guard held(mutex_);
        return restart_;
    }
    void set_restart(Restart restart)
    {
        std::lock_guard held(mutex_);
        restart_ = std::move(restart);
    }
    bool nothing_running() const
    {
        NothingRunning check;
        {
            std::lock_guard held(mutex_);
            check = nothing_running_;
        }
        return !check || check();
    }

private:
    mutable std::mutex mutex_;
    std::filesystem::path program_;
    Restart restart_;
    NothingRunning nothing_running_;
};

// The real path of the running executable (/proc/self/exe).
std::filesystem::path running_program_path();

// Starts an immediate install of the known release, unless there is none or an install runs.
// Returns at once.
void start_install_now(host::App& app);

// Starts the idle installer the first time; later calls do nothing.
void spawn_background_install(host::App& app);

// update_install.
void register_install_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::site::update
