/*
 * Connects the git panel's named commands to the blocking git functions. A handler reads its
 * arguments in turn and answers with the first one that fails, then picks read or change limits,
 * wraps the git call in a job and awaits it, so the calling coroutine is suspended rather than
 * blocked. Results go back as JSON: ready-made text for status, log and branches, a string for
 * diffs, hashes and output, null where there is nothing to tell. Status calls take a different
 * path, through one process-wide table that lets callers asking for the same root share a single
 * run.
 */
#include "workspace/git/git_commands.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "workspace/git/commit_message.hpp"
#include "workspace/git/git_changes.hpp"
#include "workspace/git/git_history.hpp"
#include "workspace/git/git_job.hpp"
#include "workspace/git/git_status.hpp"

namespace kavra::workspace {

namespace {

using host::Call;

// The bounds of the panel's read-only calls: a hung local git or remote target gives up after
// its limit instead of pinning a blocking thread.
GitRunLimits git_read_only_limits(const host::App& app)
{
    GitRunLimits limits;
    limits.remote_limit = std::chrono::duration_cast<std::chrono::milliseconds>(app.timing().remote_panel_read_limit);
    limits.local_limit = app.timing().git_read_limit;
    // Each call gets its own stop object. The handlers pass it both inside the limits and to
    // await_git_job, so the git run and the coroutine waiting for it refer to the same one.
    limits.stop = std::make_shared<GitStop>();
    return limits;
}

// The bounds of the calls that change the repository or reach its remote: a local run may take
// long (a push, the user's hooks), but not for ever.
GitRunLimits git_change_limits(const host::App& app)
{
    // Kept apart from the read limits because cutting a change short can leave it half done,
    // whereas a read can simply be repeated.
    GitRunLimits limits;
    limits.remote_limit = app.timing().remote_git_change_limit;
    limits.local_limit = app.timing().git_change_limit;
    limits.stop = std::make_shared<GitStop>();
    return limits;
}

// Overlapping status calls for one root share one run. The panel polls every 5 s and the chat
// header every 15 s; against a slow or hung target those polls must not pile up. Followers wait
// on the runtime, not on a blocking thread, so a hung target never starves the pool for others.
class GitStatusFlights {
public:
    using Shared = std::shared_ptr<const Result<GitStatus>>;
    using Waiter = asio::experimental::concurrent_channel<void(boost::system::error_code, Shared)>;

    // The first caller for a root becomes the leader and runs git; those arriving before it
    // finishes leave a channel in the flight's list and sleep on it. If calls A, B and C overlap,
    // A runs, B and C wait, and all three get A's result, errors included. A call arriving after
    // the flight has been taken out of the table starts a fresh run.
    asio::awaitable<Result<GitStatus>> run(host::App& app, std::string root)
    {
        auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<Waiter> waiter;
        {
            // Finding the flight and joining it must happen under one lock; otherwise the leader
            // could collect its followers in between and leave this caller waiting for a result
            // nobody sends. The lock ends before any co_await, so it is never held across a
            // suspension.
            std::lock_guard held(mutex_);
            // operator[] creates a null entry for an unknown root, and that null is what marks
            // this caller as the leader.
            auto& flight = flights_[root];
            if (flight) {
                // Room for one message matters: the leader may send after the lock is released but
                // before this caller starts to receive, and the result then waits in the buffer.
                waiter = std::make_shared<Waiter>(executor, 1);
                flight->push_back(waiter);
            } else {
                // An empty list is enough to show later callers that a run is under way.
                flight = std::make_shared<std::vector<std::shared_ptr<Waiter>>>();
            }
        }
        if (waiter) {
            // as_tuple hands the error code back as a value, so a closed or cancelled channel
            // becomes the "cancelled" answer below instead of an exception.
            auto [error, shared] = co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
            if (error || !shared)
                co_return Error(ErrorCode::cancelled, "фоновая задача отменена");
            co_return *shared;
        }

        const GitRunLimits limits = git_read_only_limits(app);
        // The job borrows `root` and `limits` from this coroutine's frame, so it must not outlive
        // the await below.
        std::function<Result<GitStatus>()> job = [&root, &limits] { return git_status(root, limits); };
        auto result = co_await await_git_job(app.runtime(), job, limits.stop);
        std::shared_ptr<std::vector<std::shared_ptr<Waiter>>> followers;
        {
            std::lock_guard held(mutex_);
            // The entry is known to be there: this caller put it in, followers only append to its
            // list, and the erase below is the one place that removes it.
            auto found = flights_.find(root);
            // Once the list is moved out and the entry erased, no new follower can join, so the
            // loop below can walk the list without the lock.
            followers = std::move(found->second);
            flights_.erase(found);
        }
        // One immutable copy serves every follower, each of which copies its answer out of it; the
        // leader keeps `result` for its own return.
        auto shared = std::make_shared<const Result<GitStatus>>(result);
        // try_send does not wait, so a follower that has gone away cannot hold up the leader. The
        // list's own pointer keeps that follower's channel alive until the loop is over.
        for (const auto& follower : *followers)
            follower->try_send(boost::system::error_code(), shared);
        co_return result;
    }

    // Gives 0 both when no run is under way and when the leader is alone, since the leader is not
    // in its own list.
    std::size_t followers(const std::string& root)
    {
        std::lock_guard held(mutex_);
        auto found = flights_.find(root);
        return found == flights_.end() ? 0 : found->second->size();
    }

private:
    // Guards the table and the follower lists reached through it.
    std::mutex mutex_;
    // Keyed by the root exactly as the caller wrote it, so "/repo" and "/repo/" count as two
    // flights. An entry lives from the leader's arrival until its run ends.
    std::map<std::string, std::shared_ptr<std::vector<std::shared_ptr<Waiter>>>> flights_;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once. All status commands must go through this one object, or their runs would
// not be shared.
GitStatusFlights& status_flights()
{
    static GitStatusFlights flights;
    return flights;
}

asio::awaitable<Result<Json>> git_status_command(Call& call)
{
    auto root = call.arg<std::string>("root");
    if (!root)
        co_return std::move(root).error();
    auto status = co_await status_flights().run(call.app(), std::move(*root));
    if (!status)
        co_return std::move(status).error();
    co_return host::serialized_result(git_status_text(*status));
}

// The limit may be left out; the empty optional is passed on, and git_log picks the default and
// the range.
asio::awaitable<Result<Json>> git_log_command(Call& call)
{
    auto repo = call.arg<std::string>("repo");
    if (!repo)
        co_return std::move(repo).error();
    auto limit = call.optional_arg<std::uint64_t>("limit");
    if (!limit)
        co_return std::move(limit).error();
    const GitRunLimits limits = git_read_only_limits(call.app());
    // The lambda captures by reference. Those locals sit in the coroutine's frame, which stays in
    // place while the await is pending; the same holds for the other handlers' jobs.
    std::function<Result<Json>()> job = [&repo, &limit, &limits]() -> Result<Json> {
        auto commits = git_log(*repo, *limit, limits);
        if (!commits)
            return std::move(commits).error();
        return host::serialized_result(git_log_text(*commits));
    };
    co_return co_await await_git_job(call.app().runtime(), job, limits.stop);
}

asio::awaitable<Result<Json>> git_show_command(Call& call)
{
    auto repo = call.arg<std::string>("repo");
    if (!repo)
        co_return std::move(repo).error();
    auto hash = call.arg<std::string>("hash");
    if (!hash)
        co_return std::move(hash).error();
    const GitRunLimits limits = git_read_only_limits(call.app());
    std::function<Result<Json>()> job = [&repo, &hash, &limits]() -> Result<Json> {
        auto text = git_show(*repo, *hash, limits);
        if (!text)
            return std::move(text).error();
        return Json(std::move(*text));
    };
    co_return co_await await_git_job(call.app().runtime(), job, limits.stop);
}

asio::awaitable<Result<Json>> git_branches_command(Call& call)
{
    auto repo = call.arg<std::string>("repo");
    if (!repo)
        co_return std::move(repo).error();
    const GitRunLimits limits = git_read_only_limits(call.app());
    std::function<Result<Json>()> job = [&repo, &limits]() -> Result<Json> {
        auto branches = git_branches(*repo, limits);
        if (!branches)
            return std::move(branches).error();
        return host::serialized_result(git_branches_text(*branches));
    };
    co_return co_await await_git_job(call.app().runtime(), job, limits.stop);
}

asio::awaitable<Result<Json>> git_switch_command(Call& call)
{
    auto repo = call.arg<std::string>("repo");
    if (!repo)
        co_return std::move(repo).error();
    auto name = call.arg<std::string>("name");
    if (!name)
        co_return std::move(name).error();
    // Program arguments are NUL-terminated strings, so a name with a NUL inside would reach git
    // cut short and could mean another branch.
    if (text::holds_nul(*name))
        co_return Error(ErrorCode::invalid_argument, "в имени ветки не может быть нулевого символа");
    auto create = call.arg<bool>("create");
    if (!create)
        co_return std::move(create).error();
    const GitRunLimits limits = git_change_limits(call.app());
    std::function<Result<Json>()> job = [&repo, &name, &create, &limits]() -> Result<Json> {
        auto switched = git_switch(*repo, *name, *create, limits);
        if (!switched)
            return std::move(switched).error();
        // Success carries no data, so the panel gets null.
        return Json(nullptr);
    };
    co_return co_await await_git_job(call.app().runtime(), job, limits.stop);
}

asio::awaitable<Result<Json>> git_diff_command(Call& call)
{
    auto repo = call.arg<std::string>("repo");
    if (!repo)
        co_return std::move(repo).error();
    auto path = call.arg<std::string>("path");
    if (!path)
        co_return std::move(path).error();
    auto staged = call.arg<bool>("staged");
    if (!staged)
        co_return std::move(staged).error();
    auto untracked = call.arg<bool>("untracked");
    if (!untracked)
        co_return std::move(untracked).error();
    // Even the diff of an untracked file changes nothing in the repository, so the shorter-lived
    // read limits fit.
    const GitRunLimits limits = git_read_only_limits(call.app());
    std::function<Result<Json>()> job = [&repo, &path, &staged, &untracked, &limits]() -> Result<Json> {
        auto diff = git_diff(*repo, *path, *staged, *untracked, limits);
        if (!diff)
            return std::move(diff).error();
        return Json(std::move(*diff));
    };
    co_return co_await await_git_job(call.app().runtime(), job, limits.stop);
}

// Uses the change limits for all three actions, since staging writes the index and discarding
// rewrites or deletes files.
asio::awaitable<Result<Json>> git_files_command(Call& call)
{
    auto repo = call.arg<std::string>("repo");
    if (!repo)
        co_return std::move(repo).error();
    auto action = call.arg<std::string>("action");
    if (!action)
        co_return std::move(action).error();
    auto paths = call.arg<std::vector<std::string>>("paths");
    if (!paths)
        co_return std::move(paths).error();
    auto untracked = call.optional_arg<std::vector<std::string>>("untracked");
    if (!untracked)
        co_return std::move(untracked).error();
    const GitRunLimits limits = git_change_limits(call.app());
    std::function<Result<Json>()> job = [&repo, &action, &paths, &untracked, &limits]() -> Result<Json> {
        // An argument that was left out becomes an empty list, so a discard without it touches
        // tracked files only.
        auto done = git_files(*repo, *action, *paths, untracked->value_or(std::vector<std::string>{}), limits);
        if (!done)
            return std::move(done).error();
        return Json(nullptr);
    };
    co_return co_await await_git_job(call.app().runtime(), job, limits.stop);
}

asio::awaitable<Result<Json>> git_commit_command(Call& call)
{
    auto repo = call.arg<std::string>("repo");
    if (!repo)
        co_return std::move(repo).error();
    auto message = call.arg<std::string>("message");
    if (!message)
        co_return std::move(message).error();
    // Checked before anything runs: with `all` the files would be staged first.
    if (text::holds_nul(*message))
        co_return Error(ErrorCode::invalid_argument, "в сообщении коммита не может быть нулевого символа");
    auto all = call.arg<bool>("all");
    if (!all)
        co_return std::move(all).error();
    const GitRunLimits limits = git_change_limits(call.app());
    std::function<Result<Json>()> job = [&repo, &message, &all, &limits]() -> Result<Json> {
        auto hash = git_commit(*repo, *message, *all, limits);
        if (!hash)
            return std::move(hash).error();
        return Json(std::move(*hash));
    };
    co_return co_await await_git_job(call.app().runtime(), job, limits.stop);
}

// Answers with the text git_push returns. The change limits cover each git run it makes, including
// the second push for a branch without an upstream.
asio::awaitable<Result<Json>> git_push_command(Call& call)
{
    auto repo = call.arg<std::string>("repo");
    if (!repo)
        co_return std::move(repo).error();
    const GitRunLimits limits = git_change_limits(call.app());
    std::function<Result<Json>()> job = [&repo, &limits]() -> Result<Json> {
        auto output = git_push(*repo, limits);
        if (!output)
            return std::move(output).error();
        return Json(std::move(*output));
    };
    co_return co_await await_git_job(call.app().runtime(), job, limits.stop);
}

// Builds no limits or job of its own: generate_commit_message does that for its diff, then waits
// for the model. The arguments are moved into that coroutine, so they must not be used here
// afterwards.
asio::awaitable<Result<Json>> git_message_command(Call& call)
{
    auto repo = call.arg<std::string>("repo");
    if (!repo)
        co_return std::move(repo).error();
    auto provider_id = call.arg<std::string>("providerId");
    if (!provider_id)
        co_return std::move(provider_id).error();
    auto model = call.arg<std::string>("model");
    if (!model)
        co_return std::move(model).error();
    auto generating = generate_commit_message(call.app(), std::move(*repo), std::move(*provider_id), std::move(*model));
    auto message = co_await std::move(generating);
    if (!message)
        co_return std::move(message).error();
    co_return Json(std::move(*message));
}

}  // namespace

std::size_t git_status_followers(const std::string& root)
{
    return status_flights().followers(root);
}

// The strings are the names callers use, so renaming one breaks its callers even though the code
// still compiles. Call this before the dispatcher is expected to serve any of them.
void register_git_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_async("git_status", git_status_command);
    dispatcher.add_async("git_log", git_log_command);
    dispatcher.add_async("git_show", git_show_command);
    dispatcher.add_async("git_branches", git_branches_command);
    dispatcher.add_async("git_switch", git_switch_command);
    dispatcher.add_async("git_diff", git_diff_command);
    dispatcher.add_async("git_files", git_files_command);
    dispatcher.add_async("git_commit", git_commit_command);
    dispatcher.add_async("git_push", git_push_command);
    dispatcher.add_async("git_message", git_message_command);
}

}  // namespace kavra::workspace
