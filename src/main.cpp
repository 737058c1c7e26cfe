// The Kavra program. Until the desktop shell is built, it starts the core without windows:
// start-up, the state objects and the stores, then waits for Ctrl+C or SIGTERM.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/headless.hpp"
#include "app/main_queue.hpp"

namespace {

std::atomic<bool> stop_requested{false};

void request_stop(int)
{
    stop_requested = true;
}

}  // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGINT, request_stop);
    ::signal(SIGTERM, request_stop);

    std::vector<std::string> args(argv, argv + argc);
    auto queue = std::make_shared<kavra::app::MainQueue>();
    kavra::app::HeadlessCore core(queue, kavra::app::HeadlessOptions{.args = args});
    std::fprintf(stderr, "Кавра: оконная оболочка ещё не собрана — работает ядро без окон (Ctrl+C — выход)\n");
    while (!stop_requested)
        queue->pump(std::chrono::milliseconds(200));
    return 0;
}
