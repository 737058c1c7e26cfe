#include "chats/archive.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "host/app.hpp"
#include "chats/chat_store.hpp"
#include "chats/commands.hpp"
#include "chats/days.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"

namespace kavra::chats {

namespace {


// The error a change returns for a chat archived since the listing: nothing to write.
constexpr std::string_view already_archived = "already archived";

// Waits `delay`; false when the wait was cancelled.
asio::awaitable<bool> pause(std::chrono::steady_clock::duration delay)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

}  // namespace

ArchivePass archive_old_chats(LocalChats& store, const std::set<std::string>& running, std::int64_t now_unix,
                              std::uint32_t days, const std::function<void(const std::string& id)>& before_update)
{
    ArchivePass pass;
    auto listed = store.list();
    if (!listed) {
        pass.failure = std::move(listed).error();
        return pass;
    }
    const std::int64_t cutoff = now_unix - static_cast<std::int64_t>(days) * seconds_per_day;
    for (const auto& meta : *listed) {
        if (meta.pinned || meta.archived || running.contains(meta.id) || meta.updated_at >= cutoff)
            continue;
        if (auto valid = validate_chat_id(meta.id); !valid) {
            pass.failure = std::move(valid).error();
            return pass;
        }
        if (before_update)
            before_update(meta.id);
        auto updated = store.update_chat(meta.id, [](LocalChat& chat) -> Result<void> {
            if (chat.meta.archived)
                return Error(ErrorCode::cancelled, std::string(already_archived));
            chat.meta.archived = true;
            return {};
        });
        if (updated) {
            ++pass.archived;
            continue;
        }
        // Deleted or archived by someone else since the listing: nothing to do for it, and no
        // reason to hold the later candidates back until the next pass.
        const Error& error = updated.error();
        if (error.code == ErrorCode::not_found
            || (error.code == ErrorCode::cancelled && error.message == already_archived))
            continue;
        pass.failure = std::move(updated).error();
        return pass;
    }
    return pass;
}

std::int64_t system_now_unix()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : seconds;
}

asio::awaitable<void> auto_archive_loop(host::App& app, AutoArchiveSources sources)
{
    if (!co_await pause(app.timing().auto_archive_first_pass))
        co_return;
    for (;;) {
        const std::uint32_t days = app.state<Settings>().get().auto_archive_days;
        if (days != 0) {
            std::vector<std::string> ids = sources.running_chats ? sources.running_chats() : std::vector<std::string>{};
            std::set<std::string> running(ids.begin(), ids.end());
            const std::int64_t now = sources.now_unix ? sources.now_unix() : system_now_unix();
            auto store = app.try_state<LocalChats>();
            if (store) {
                auto work = [store, running = std::move(running), now, days]() -> Result<ArchivePass> {
                    return archive_old_chats(*store, running, now, days);
                };
                auto passed = co_await run_blocking_result(app.runtime(), work);
                // A pass that failed part-way still reports what it archived, so the windows do
                // not keep showing those chats as active; the failure itself is dropped and
                // the next pass tries again.
                if (passed)
                    emit_chats_changed(app, passed->archived);
            }
        }
        if (!co_await pause(app.timing().auto_archive_pause))
            co_return;
    }
}

void start_auto_archive(host::App& app, AutoArchiveSources sources)
{
    asio::co_spawn(app.runtime().executor(), auto_archive_loop(app, std::move(sources)), asio::detached);
}

}  // namespace kavra::chats
