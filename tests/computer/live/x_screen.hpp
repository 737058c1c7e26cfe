#pragma once

// An Xvfb server of the test's own, and the X client that covers it and logs its input.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.hpp"
#include "core/json.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {

// Polls `done` every few milliseconds, at most `bound` long; true once it held.
inline bool poll_until(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(10000))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class XScreen {
public:
    // Starts `Xvfb :N -screen 0 {size}x24 -nolisten tcp` with the extra arguments on the first
    // free display number; none when Xvfb is missing or does not come up.
    static std::unique_ptr<XScreen> start(const std::string& size, std::vector<std::string> extra = {})
    {
        if (!have_program("Xvfb"))
            return nullptr;
        for (int number = 140; number < 200; ++number) {
            const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            if (std::filesystem::exists(lock) || std::filesystem::exists(socket))
                continue;
            process::ProcessSpec launch;
            launch.program = "Xvfb";
            // Without -noreset the server resets whenever its last client leaves, and refuses
            // connections while it does.
            launch.args = {":" + std::to_string(number), "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"};
            launch.args.insert(launch.args.end(), extra.begin(), extra.end());
            auto child = process::ChildProcess::start(launch);
            if (!child)
                return nullptr;
            auto& started = *child;
            const bool up = poll_until([&] { return std::filesystem::exists(socket) || started->has_exited(); });
            if (!up || started->has_exited())
                continue;
            auto screen = std::unique_ptr<XScreen>(new XScreen);
            screen->server_ = std::move(started);
            screen->display_ = ":" + std::to_string(number);
            return screen;
        }
        return nullptr;
    }

    // Ends the server with SIGTERM, so it removes its lock and socket files itself.
    ~XScreen()
    {
        ::kill(server_->pid(), SIGTERM);
        if (poll_until([&] { return server_->has_exited(); }))
            server_->reap();
    }
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    const std::string& display() const { return display_; }

private:
    XScreen() = default;
    std::unique_ptr<process::ChildProcess> server_;
    std::string display_;
};

// The probe on a display: a full-screen window of four colours whose input log the test reads.
class XProbe {
public:
    // `options` are the probe's own: "--no-ping", "--slow".
    static std::unique_ptr<XProbe> start(const std::string& display, const std::filesystem::path& folder,
                                         const std::vector<std::string>& options = {})
    {
        auto probe = std::unique_ptr<XProbe>(new XProbe);
        probe->log_ = folder / "probe.jsonl";
        process::ProcessSpec launch;
        launch.program = KAVRA_X11_PROBE;
        launch.args = {probe->log_.string()};
        launch.args.insert(launch.args.end(), options.begin(), options.end());
        launch.env = {{"DISPLAY", display}};
        auto child = process::ChildProcess::start(launch);
        if (!child)
            return nullptr;
        probe->child_ = std::move(*child);
        if (!poll_until([&] { return !probe->read_new().empty(); }))
            return nullptr;
        probe->mark();
        return probe;
    }

    // Forgets what was logged so far.
    void mark()
    {
        read_new();
        events_.clear();
    }

    // The events logged since the mark; waits until `enough` holds for them (bounded).
    std::vector<Json> events(const std::function<bool(const std::vector<Json>&)>& enough)
    {
        poll_until([&] {
            auto fresh = read_new();
            events_.insert(events_.end(), fresh.begin(), fresh.end());
            return enough(events_);
        });
        return events_;
    }

private:
    XProbe() = default;

    std::vector<Json> read_new()
    {
        std::vector<Json> fresh;
        std::ifstream in(log_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof())
                break;  // a line still being written
            offset_ += line.size() + 1;
            fresh.push_back(Json::parse(line));
        }
        return fresh;
    }

    std::unique_ptr<process::ChildProcess> child_;
    std::filesystem::path log_;
    std::size_t offset_ = 0;
    std::vector<Json> events_;
};

}  // namespace kavra::test
