/*
 * Passes file access on to the real disk implementation of ChatFiles and keeps a tally, so a test
 * can tell how often the disk was touched and which files were written. An access is counted
 * first; reads, lists, writes and removes then go through the fault hook and reach the disk only
 * if it returns nothing. One mutex guards the tally and the log, and it is not held while the hook
 * or the disk runs.
 */
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chats/chat_files.hpp"

namespace kavra::chats::test {

// The disk seam with counters, a log of writes and hooks for faults and latches.
class CountingChatFiles final : public ChatFiles {
public:
    enum class Op { read, list, stamp, write, remove };

    struct Counts {
        int chat_reads = 0;   // reads of `<id>.jsonl`
        int index_reads = 0;  // reads of index.json
        int lists = 0;
        int stamps = 0;
        int chat_writes = 0;
        int index_writes = 0;
        int removes = 0;
        int total() const { return chat_reads + index_reads + lists + stamps + chat_writes + index_writes + removes; }
    };

    // Runs before each access (outside the counters' lock); an error replaces the access.
    std::function<std::optional<Error>(Op, const std::filesystem::path&)> before;

    Counts counts() const
    {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    void reset()
    {
        std::lock_guard lock(mutex_);
        counts_ = {};
        written_.clear();
    }
    // File names written, in order.
    std::vector<std::string> written() const
    {
        std::lock_guard lock(mutex_);
        return written_;
    }

    Result<std::string> read(const std::filesystem::path& path) override
    {
        // Counting comes before the hook, so a read that the hook replaces with an error still
        // adds one. Only the file name picks the counter, whatever the folder.
        count([&](Counts& c) { (path.filename() == "index.json" ? c.index_reads : c.chat_reads)++; });
        if (auto fault = hook(Op::read, path))
            return *fault;
        return disk_->read(path);
    }
    Result<std::vector<std::string>> list(const std::filesystem::path& folder) override
    {
        count([](Counts& c) { c.lists++; });
        if (auto fault = hook(Op::list, folder))
            return *fault;
        return disk_->list(folder);
    }
    Stamp stamp(const std::filesystem::path& path) override
    {
        count([](Counts& c) { c.stamps++; });
        return disk_->stamp(path);
    }
    Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) override
    {
        count([&](Counts& c) { (path.filename() == "index.json" ? c.index_writes : c.chat_writes)++; });
        if (auto fault = hook(Op::write, path))
            return *fault;
        auto result = disk_->write_atomic(path, bytes);
        // A failed write is counted above but not logged. Concurrent writers append in the order
        // they take this lock, after their disk writes have finished.
        if (result) {
            std::lock_guard lock(mutex_);
            written_.push_back(path.filename().string());
        }
        return result;
    }
    Result<void> remove(const std::filesystem::path& path) override
    {
        count([](Counts& c) { c.removes++; });
        if (auto fault = hook(Op::remove, path))
            return *fault;
        return disk_->remove(path);
    }

private:
    template<typename F>
    void count(F f)
    {
        std::lock_guard lock(mutex_);
        f(counts_);
    }
    std::optional<Error> hook(Op op, const std::filesystem::path& path)
    {
        if (!before)
            return std::nullopt;
        // No lock is held here, so a hook may block or call counts() without a deadlock. Since
        // `before` is read unlocked, set it before other threads use the object.
        return before(op, path);
    }

    std::shared_ptr<ChatFiles> disk_ = make_disk_chat_files();
    mutable std::mutex mutex_;
    Counts counts_;
    std::vector<std::string> written_;
};

}  // namespace kavra::chats::test
