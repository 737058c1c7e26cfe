/*
 * Restores files to the text they had before recorded changes, behind the "agent_undo" command.
 * The handler decodes the steps and hands them to undo_files on the blocking pool, then answers
 * with the number of entries handled. undo_files works in stages: it refuses paths with a NUL,
 * merges the steps of each path, compares every file's digest with the expected one, and only then
 * writes or deletes. Nothing is rolled back in the last stage, so a failure there leaves the
 * entries before it already restored.
 */
#include "agent/runtime/undo.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <unordered_map>

#include "agent/tools/file_ops.hpp"
#include "agent/tools/files/file_text.hpp"
#include "agent/tools/local_write.hpp"
#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "core/store.hpp"
#include "core/system_reason.hpp"
#include "core/text.hpp"
#include "core/user_file.hpp"

namespace kavra::agent {

namespace {

// The system's part of the safe write's message, which already names the path in its own
// words.
std::string write_failure_reason(const std::string& path, const std::string& message)
{
    // Both sides use the full path, so the caller can put its own wording with the shortened path
    // in front. For "/a/b" the message "не удалось записать /a/b: X" gives "X".
    const std::string written = "не удалось записать " + path + ": ";
    if (message.starts_with(written))
        return message.substr(written.size());
    if (message.starts_with("не удалось создать папку ")) {
        // The folder's name is not known here and may hold ": " itself, so the cut is made at the
        // last one.
        const auto colon = message.rfind(": ");
        if (colon != std::string::npos)
            return message.substr(colon + 2);
    }
    return message;
}

asio::awaitable<Result<Json>> agent_undo(host::Call& call)
{
    auto argument = call.arg<Json>("steps");
    if (!argument)
        co_return std::move(argument).error();
    auto steps = undo_steps_from_json(*argument);
    if (!steps)
        co_return call.invalid("steps", steps.error().message);
    const std::vector<UndoStep>* list = &*steps;
    // The job holds a bare pointer into this coroutine's frame, so `steps` must stay alive until
    // the awaited job is over.
    auto job = [list] { return std::optional<Result<std::uint64_t>>(undo_files(*list)); };
    // Stays empty when the job throws, which tells that case apart from a job that returned an
    // error of its own.
    std::optional<Result<std::uint64_t>> result;
    std::string failure;
    try {
        result = co_await run_blocking(call.app().runtime(), job);
    } catch (const std::exception& ex) {
        failure = ex.what();
    }
    if (!result)
        co_return Error(ErrorCode::cancelled, "фоновая задача не завершилась: " + failure);
    if (!*result)
        co_return std::move(*result).error();
    co_return Json(**result);
}

}  // namespace

Result<std::vector<UndoStep>> undo_steps_from_json(const Json& steps)
{
    if (!steps.is_array())
        return Error(ErrorCode::invalid_argument, "invalid type: expected a sequence");
    std::vector<UndoStep> out;
    for (const Json& item : steps) {
        if (!item.is_object())
            return Error(ErrorCode::invalid_argument, "invalid type: expected struct UndoStep");
        UndoStep step;
        const auto path = item.find("path");
        if (path == item.end())
            return Error(ErrorCode::invalid_argument, "missing field `path`");
        if (!path->is_string())
            return Error(ErrorCode::invalid_argument, "invalid type for `path`: expected a string");
        step.path = path->get<std::string>();
        const auto hash = item.find("afterHash");
        if (hash == item.end())
            return Error(ErrorCode::invalid_argument, "missing field `afterHash`");
        if (!hash->is_string())
            return Error(ErrorCode::invalid_argument, "invalid type for `afterHash`: expected a string");
        step.after_hash = hash->get<std::string>();
        const auto before = item.find("before");
        // Null and absent both leave `before` unset, which makes undo_files delete the file. An
        // empty string is a real text and brings back an empty file.
        if (before != item.end() && !before->is_null()) {
            if (!before->is_string())
                return Error(ErrorCode::invalid_argument, "invalid type for `before`: expected a string or null");
            step.before = before->get<std::string>();
        }
        out.push_back(std::move(step));
    }
    return out;
}

Result<std::uint64_t> undo_files(const std::vector<UndoStep>& steps)
{
    struct Entry {
        std::string path;
        std::optional<std::string> before;
        std::string after_hash;
    };
    std::vector<Entry> entries;
    std::unordered_map<std::string, std::size_t> index;
    // Checked before any file is read: the system would act on the path cut at the NUL.
    for (const UndoStep& step : steps)
        if (text::holds_nul(step.path))
            return Error(ErrorCode::invalid_argument, "в пути файла не может быть нулевого символа");
    for (const UndoStep& step : steps) {
        // entries.size() is the position a new entry is about to take; for a path already seen the
        // stored position stays. Steps (A, "1", h1) and (A, "2", h2) become one entry with "1" and
        // h2: the oldest text is restored, and the file on disk must match the newest change.
        const auto [at, fresh] = index.try_emplace(step.path, entries.size());
        if (fresh)
            entries.push_back({step.path, step.before, step.after_hash});
        else
            entries[at->second].after_hash = step.after_hash;
    }

    std::string conflicts;
    for (const Entry& entry : entries) {
        // A FIFO or device in the file's place, or a file past the tools' read limit, counts
        // as changed: neither is read whole, and nothing here waits for a writer.
        auto bytes = read_user_file(entry.path, local_read_limit_bytes);
        if (bytes && !bytes->over_cap && sha256_hex(bytes->bytes) == entry.after_hash)
            continue;
        // The loop goes on after a mismatch, so the message names every changed file.
        if (!conflicts.empty())
            conflicts += ", ";
        // The paths come from the caller: each is quoted by its start only.
        conflicts += host::quoted_input(entry.path);
    }
    if (!conflicts.empty())
        return Error("После агента эти файлы изменились или пропали — ничего не отменено: " + conflicts);

    for (const Entry& entry : entries) {
        if (!entry.before) {
            if (::unlink(entry.path.c_str()) != 0) {
                // Saved at once, because building the message may overwrite errno.
                const int failed = errno;
                return Error(ErrorCode::io,
                             "не удалось удалить " + host::quoted_input(entry.path) + ": " + system_reason(failed));
            }
            continue;
        }
        auto written = write_local_file(entry.path, *entry.before);
        if (!written)
            return Error(ErrorCode::io, "не удалось вернуть " + host::quoted_input(entry.path) + ": "
                                            + write_failure_reason(entry.path, written.error().message));
    }
    // Counts merged entries, not steps: two steps of one path give 1, and an empty list gives 0.
    return static_cast<std::uint64_t>(entries.size());
}

void register_undo_command(host::Dispatcher& dispatcher)
{
    dispatcher.add_async("agent_undo", agent_undo);
}

}  // namespace kavra::agent
