// The shell's queue of work for the main thread: any thread posts, one idle callback at a
// time runs everything posted so far, in posting order.

#include <deque>
#include <functional>
#include <mutex>

#include "platform/linux/gtk_shell.hpp"

namespace kavra::platform::linux_shell {

void GtkShell::post(std::function<void()> work)
{
    std::lock_guard held(queue_mutex_);
    queue_.push_back(std::move(work));
    if (!drain_source_) {
        drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
    }
}

gboolean GtkShell::drain(gpointer self)
{
    auto* shell = static_cast<GtkShell*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard held(shell->queue_mutex_);
        batch.swap(shell->queue_);
        shell->drain_source_ = 0;
    }
    for (auto& work : batch)
        work();
    return G_SOURCE_REMOVE;
}

}  // namespace kavra::platform::linux_shell
