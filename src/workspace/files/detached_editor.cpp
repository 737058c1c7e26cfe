#include "workspace/files/detached_editor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/child_process.hpp"

namespace kavra::workspace::files {

namespace asio = boost::asio;

namespace {

// Children that have not ended yet. A child's owner kills its tree when destroyed unreaped;
// an editor the user opened must outlive this program, so every unreaped child is also held
// here, in a list that is never destroyed, and only its watcher lets go of it.
class UnreapedEditors {
public:
    static UnreapedEditors& instance()
    {
        static auto* editors = new UnreapedEditors();
        return *editors;
    }
    void hold(const std::shared_ptr<process::ChildProcess>& child)
    {
        std::lock_guard held(mutex_);
        children_.push_back(child);
    }
    void release(const process::ChildProcess* child)
    {
        std::lock_guard held(mutex_);
        std::erase_if(children_, [&](const auto& kept) { return kept.get() == child; });
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<process::ChildProcess>> children_;
};

asio::awaitable<void> reap_when_ended(std::shared_ptr<process::ChildProcess> child,
                                      std::shared_ptr<asio::posix::stream_descriptor> exit_watch)
{
    auto [error] = co_await exit_watch->async_wait(asio::posix::descriptor_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
    if (!error || child->has_exited()) {
        child->reap();
        UnreapedEditors::instance().release(child.get());
    }
}

}  // namespace

Result<void> start_detached(const asio::any_io_executor& executor, const std::filesystem::path& program,
                            std::vector<std::string> args)
{
    process::ProcessSpec spec;
    spec.program = program.string();
    spec.args = std::move(args);
    // Nothing of this program's: a pipe to it would end the editor with SIGPIPE at its first
    // write once this program has exited.
    spec.discard_output = true;
    spec.outlives_program = true;
    auto started = process::ChildProcess::start(spec);
    if (!started)
        return std::move(started).error();
    std::shared_ptr<process::ChildProcess> child = std::move(*started);
    UnreapedEditors::instance().hold(child);
    auto exit_watch = std::make_shared<asio::posix::stream_descriptor>(executor, child->release_pidfd());
    asio::co_spawn(executor, reap_when_ended(child, exit_watch), asio::detached);
    return {};
}

}  // namespace kavra::workspace::files
