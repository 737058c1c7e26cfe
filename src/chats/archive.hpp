#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kavra::host {
class App;
}

// The automatic archive of chats left untouched for the number of days of the setting
// `autoArchiveDays` (0: off).
namespace kavra::chats {

class LocalChats;

// What one pass did: the chats it archived, and the failure that stopped it early, if any.
struct ArchivePass {
    std::uint64_t archived = 0;
    std::optional<Error> failure;
};

// Archives every chat that is not pinned, not archived, not in `running` and whose `updatedAt`
// lies strictly before `now_unix - days * 86400`. Each chat is archived by a compound update
// (read under the store lock, `archived` set, written with its index entry; nothing else
// changes, `updatedAt` included), one hold of the lock per chat, so a change saved after the
// listing is kept. A chat deleted meanwhile is skipped. A listing or write failure stops the
// pass; the chats archived before it stay archived and are counted. `before_update` sees each
// candidate's id before its update (tests change the store there). Blocking.
ArchivePass archive_old_chats(LocalChats& store, const std::set<std::string>& running, std::int64_t now_unix,
                              std::uint32_t days,
                              const std::function<void(const std::string& id)>& before_update = {});

// Where the loop reads the live runs and the time.
struct AutoArchiveSources {
    // The chat ids with a live agent run (or a start in progress), copied under the run
    // registry's lock alone.
    std::function<std::vector<std::string>()> running_chats;
    // Whole Unix seconds, 0 before 1970.
    std::function<std::int64_t()> now_unix;
};

// The system clock in whole Unix seconds, 0 before 1970.
std::int64_t system_now_unix();

// The task: waits `Timing::auto_archive_first_pass`, then runs a pass with the setting read
// anew each time and sends "chats:changed" with the count when it archived any; the next pass
// comes `Timing::auto_archive_pause` after the previous one ended. Failures are dropped
// silently. Ends only when its wait is cancelled (the runtime stops).
boost::asio::awaitable<void> auto_archive_loop(host::App& app, AutoArchiveSources sources);

// Starts auto_archive_loop on the runtime; returns at once.
void start_auto_archive(host::App& app, AutoArchiveSources sources);

}  // namespace kavra::chats
