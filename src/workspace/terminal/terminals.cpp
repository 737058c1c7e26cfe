/*
 * Keeps the table of open terminals and turns each command into a call on the terminal found by
 * its id. Opening starts the shell, enters its link and master in the table, and hands the session
 * to a detached reader thread that shares both. Write, resize and acknowledge look up and call
 * under the table's mutex, so an entry cannot be closed between the two steps. Closing takes the
 * entry out and tells the reader through the link. The reader count has its own mutex and is
 * shared with the readers, so it outlives this object.
 */
#include "workspace/terminals.hpp"

#include <algorithm>
#include <cstdint>

#include "workspace/terminal/terminal_link.hpp"

namespace kavra::workspace {

namespace {

constexpr const char* terminal_closed_text = "терминал уже закрыт";

}  // namespace

Terminals::Terminals(TerminalTimes times)
    : times_(times)
    , readers_(std::make_shared<TerminalReaders>())
{
}

Terminals::~Terminals()
{
    close_all();
    // A reader that outlived the wait must not reach a main thread that may be gone by now.
    std::lock_guard lock(readers_->mutex);
    // The wait in `close_all` is bounded, so a reader may still be running here; its own share of
    // `readers_` keeps the flag readable after this object is gone.
    readers_->delivering = false;
}

Result<TerminalInfo> Terminals::open(const TerminalLaunch& launch, platform::PtySize size, TerminalSink sink,
                                     TerminalDelivery delivery)
{
    auto session = platform::start_in_pty(launch.program, size);
    if (!session) {
        if (session.error().detail == "open")
            return Error{ErrorCode::io, "не удалось открыть терминал: " + session.error().message};
        return Error{ErrorCode::io, "не удалось запустить " + launch.program.program + ": " + session.error().message};
    }
    auto link = TerminalLink::create();
    if (!link)
        return link.error();  // the session's child is killed and reaped as it goes

    // `fetch_add` returns the old value, so the first id is 0 + 1 = 1. An opening that fails after
    // this point uses its id up.
    const std::uint32_t id = last_id_.fetch_add(1) + 1;
    const pid_t shell_pid = session->child->pid();
    {
        std::lock_guard lock(mutex_);
        // The master is copied, not moved, because the reader gets its own share below. The entry
        // is in place before the reader starts.
        entries_[id] = Entry{*link, session->master, shell_pid};
    }
    TerminalReaderParts parts;
    parts.id = id;
    parts.link = *link;
    parts.master = std::move(session->master);
    parts.child = std::move(session->child);
    parts.sink = std::move(sink);
    parts.delivery = std::move(delivery);
    parts.times = times_;
    parts.readers = readers_;
    if (auto started = start_terminal_reader(std::move(parts)); !started) {
        // Without its reader the terminal could show nothing: it is taken back whole.
        std::lock_guard lock(mutex_);
        entries_.erase(id);
        return Error{ErrorCode::io, "не удалось открыть терминал: " + started.error().message};
    }
    return TerminalInfo{id, launch.shell, launch.cwd};
}

Result<void> Terminals::write(std::uint32_t id, std::string_view bytes)
{
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end())
        return Error{terminal_closed_text};
    return found->second.link->send_input(*found->second.master, bytes);
}

Result<void> Terminals::resize(std::uint32_t id, platform::PtySize size)
{
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end())
        return Error{terminal_closed_text};
    return found->second.master->resize(size);
}

Result<void> Terminals::acknowledge(std::uint32_t id, std::uint64_t bytes)
{
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end())
        return Error{terminal_closed_text};
    // Clamped before the cast: with a 32-bit `size_t`, 2^32 + 5 would otherwise wrap to 5.
    found->second.link->acknowledge(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, SIZE_MAX)));
    return {};
}

std::optional<TerminalOutputFlow> Terminals::output_flow(std::uint32_t id) const
{
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end())
        return std::nullopt;
    return found->second.link->output_flow();
}

void Terminals::close(std::uint32_t id)
{
    // Declared outside the locked block, so the link is called and the entry destroyed after the
    // table's mutex is released.
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(id);
        if (found == entries_.end())
            return;
        entry = std::move(found->second);
        entries_.erase(found);
    }
    // The entry's hold on the master goes first, so the reader's is the last one.
    entry.master.reset();
    entry.link->request_close();
}

void Terminals::close_all()
{
    std::map<std::uint32_t, Entry> closing;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the table in one step; from then on commands find none of these ids.
        closing.swap(entries_);
    }
    for (auto& [id, entry] : closing) {
        entry.master.reset();
        entry.link->request_close();
    }
    std::unique_lock lock(readers_->mutex);
    // The condition is tested before waiting, so with no reader running this returns at once.
    readers_->changed.wait_for(lock, times_.shutdown_wait, [&] { return readers_->running == 0; });
}

std::vector<OpenTerminal> Terminals::list() const
{
    std::lock_guard lock(mutex_);
    std::vector<OpenTerminal> open;
    open.reserve(entries_.size());
    for (const auto& [id, entry] : entries_)
        open.push_back(OpenTerminal{id, entry.shell_pid > 0 ? std::optional<pid_t>(entry.shell_pid) : std::nullopt});
    return open;
}

}  // namespace kavra::workspace
