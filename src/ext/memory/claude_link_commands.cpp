/*
 * Exposes the CLAUDE.md link as two dispatcher commands, one that sets it and one that reports it.
 * Each handler copies the folders it needs out of the KavraHome state, then does the file work in
 * a lambda given to run_blocking_result. The lambda works out the paths anew on each call, and the
 * first error it meets becomes the reply.
 */
#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "core/home.hpp"
#include "core/runtime.hpp"
#include "core/store.hpp"
#include "ext/memory/claude_link.hpp"

namespace kavra::ext {

namespace {

asio::awaitable<Result<Json>> claude_link(host::Call& call)
{
    auto enable = call.arg<bool>("enable");
    if (!enable)
        co_return std::move(enable).error();
    const KavraHome& home = call.app().state<KavraHome>();
    // The lambda holds copies, so it uses neither the call nor the app state while it runs on the
    // pool.
    auto work = [dir = home.dir, profile = home.profile, enable = *enable]() -> Result<Json> {
        auto paths = claude_memory_paths(dir, profile);
        if (!paths)
            return std::move(paths).error();
        auto linked = set_claude_link(*paths, enable);
        if (!linked)
            return std::move(linked).error();
        return Json(*linked);
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

asio::awaitable<Result<Json>> claude_link_status(host::Call& call)
{
    const KavraHome& home = call.app().state<KavraHome>();
    auto work = [dir = home.dir, profile = home.profile]() -> Result<Json> {
        auto paths = claude_memory_paths(dir, profile);
        if (!paths)
            return std::move(paths).error();
        // A missing CLAUDE.md reads as empty, so the reply is then linked = false together with
        // the path the file would have.
        auto linked = claude_link_state(*paths);
        if (!linked)
            return std::move(linked).error();
        OrderedJson out;
        out["linked"] = *linked;
        out["path"] = path_display_string(paths->file);
        return host::ordered_result(out);
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

}  // namespace

void register_claude_link_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_async("claude_link", claude_link);
    dispatcher.add_async("claude_link_status", claude_link_status);
}

}  // namespace kavra::ext
