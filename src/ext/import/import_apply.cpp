/*
 * Carries out an import: every requested id is looked up in a fresh scan, so the caller chooses
 * among scanned items and cannot supply a path or a server entry of its own. Skills, definitions
 * and instructions are handled at once, one by one; servers are gathered and merged in a single
 * update at the end. Outcomes are appended as text lines to one shared ImportResult, and a failed
 * skill, definition or instruction item does not stop the rest. Existence is checked again at the
 * moment of writing, whatever the scan's exists flag said.
 */
#include "ext/import/import_apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "host/call.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "ext/memory.hpp"
#include "ext/memory/store.hpp"
#include "mcp/mcp_config.hpp"

namespace kavra::ext {

namespace fs = std::filesystem;

namespace {

// The 2000th file still fits; the 2001st fails the skill.
constexpr std::size_t skill_file_limit = 2000;
// 50 × 1024 × 1024 bytes, summed over the sizes lstat reports.
constexpr std::uint64_t skill_size_limit_bytes = 52428800;

// The kind left over in the last branch is "agent". Instructions return earlier because their
// label names the tool and not the file.
std::string import_item_label(const ImportItem& item)
{
    if (item.kind == "instructions")
        return "инструкции " + item.agent;
    std::string word = item.kind == "mcp"     ? "MCP-сервер"
                     : item.kind == "skill"   ? "навык"
                     : item.kind == "command" ? "команда"
                                              : "субагент";
    return word + " «" + item.name + "» (" + item.agent + ")";
}

// Answers yes in doubt: only ENOENT counts as free, so a target that cannot be examined is left
// alone. Because of lstat a dangling link counts as taken too.
bool import_path_taken(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Copies one regular file byte for byte into a new file. The source is opened without
// following a link and without blocking, and checked on the opened descriptor, so a file
// swapped for a link or a FIFO meanwhile is refused instead of followed or waited on.
Result<void> copy_regular_file(const fs::path& from, const fs::path& to)
{
    const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (source < 0)
        return Error{ErrorCode::io, std::strerror(errno)};
    struct stat info {};
    if (::fstat(source, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int saved = S_ISREG(info.st_mode) ? errno : EINVAL;
        ::close(source);
        return Error{ErrorCode::io, std::strerror(saved)};
    }
    // O_EXCL makes the create fail if anything, even a link, has appeared at the target since
    // import_path_taken looked, so nothing is overwritten. The mask keeps the permission bits,
    // such as a script's execute bit, and drops setuid, setgid and sticky.
    const int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 0777);
    if (target < 0) {
        const int saved = errno;
        ::close(source);
        return Error{ErrorCode::io, std::strerror(saved)};
    }
    char buffer[65536];
    int failure = 0;
    for (;;) {
        const ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            failure = errno;
            break;
        }
        if (got == 0)
            break;
        std::size_t written = 0;
        // write may take fewer bytes than asked, so the remainder is offered again from where it
        // stopped.
        while (written < static_cast<std::size_t>(got)) {
            const ssize_t put = ::write(target, buffer + written, static_cast<std::size_t>(got) - written);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0) {
                failure = errno;
                break;
            }
            written += static_cast<std::size_t>(put);
        }
        if (failure != 0)
            break;
    }
    ::close(source);
    // A delayed write error can surface only at close, so its result counts too; an earlier
    // failure keeps its own errno.
    if (::close(target) != 0 && failure == 0)
        failure = errno;
    // The target was created by this call, so removing the partial copy cannot delete an older
    // file.
    if (failure != 0) {
        ::unlink(to.c_str());
        return Error{ErrorCode::io, std::strerror(failure)};
    }
    return {};
}

// Walks the skill folder with an explicit stack and copies its regular files; links, FIFOs,
// sockets and devices are passed over and not counted. Nothing is written before the whole
// tree is known to fit the limits.
Result<void> copy_skill(const fs::path& from, const fs::path& to)
{
    std::vector<std::pair<fs::path, fs::path>> pending{{from, to}};
    std::vector<std::pair<fs::path, fs::path>> files;
    std::uint64_t total_bytes = 0;
    while (!pending.empty()) {
        auto [folder, target] = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec)
            return Error{ErrorCode::io, path_display_string(folder) + ": " + ec.message()};
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec)
                return Error{ErrorCode::io, path_display_string(folder) + ": " + ec.message()};
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) != 0)
                continue;
            const fs::path destination = target / it->path().filename();
            if (S_ISDIR(info.st_mode)) {
                pending.emplace_back(it->path(), destination);
                continue;
            }
            if (!S_ISREG(info.st_mode))
                continue;
            total_bytes += static_cast<std::uint64_t>(info.st_size);
            files.emplace_back(it->path(), destination);
            if (files.size() > skill_file_limit || total_bytes > skill_size_limit_bytes)
                return Error{ErrorCode::failed, "навык слишком большой (больше 2000 файлов или 50 МБ)"};
        }
    }
    for (const auto& [source, target] : files) {
        std::error_code ec;
        // Folders come into being only for a file inside them, so an empty folder is not
        // reproduced.
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return Error{ErrorCode::io, path_display_string(target.parent_path()) + ": " + ec.message()};
        auto copied = copy_regular_file(source, target);
        if (!copied)
            return Error{ErrorCode::io, path_display_string(source) + ": " + copied.error().message};
    }
    return {};
}

// item.name may come from the skill's header, so the copy can have another folder name than the
// original.
void import_skill(const ImportEnv& env, const ImportItem& item, const std::string& label, ImportResult& result)
{
    const fs::path target = env.home / "skills" / item.name;
    if (import_path_taken(target)) {
        result.skipped.push_back(label + " — уже есть");
        return;
    }
    auto copied = copy_skill(item.path, target);
    if (!copied) {
        // Only what this call created: the target did not exist before, and the removal
        // deletes links as links.
        std::error_code ignored;
        fs::remove_all(target, ignored);
        result.errors.push_back(label + " — " + copied.error().message);
        return;
    }
    result.imported.push_back(label);
}

// Needs no clean-up of its own on failure: copy_regular_file removes a partial target, and the
// commands or agents folder may stay behind empty.
void import_definition(const ImportEnv& env, const ImportItem& item, const std::string& label, ImportResult& result)
{
    const fs::path folder = env.home / (item.kind == "command" ? "commands" : "agents");
    const fs::path target = folder / (item.name + ".md");
    if (import_path_taken(target)) {
        result.skipped.push_back(label + " — уже есть");
        return;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        result.errors.push_back(label + " — " + ec.message());
        return;
    }
    auto copied = copy_regular_file(item.path, target);
    if (!copied) {
        result.errors.push_back(label + " — " + copied.error().message);
        return;
    }
    result.imported.push_back(label);
}

// Reads the about text anew on each call, so the second of two instruction items lands after the
// first. The check looks for the exact text, so importing the same item again is skipped as long
// as that text stands there unchanged.
void import_instructions(const Memory& memory, const ImportItem& item, const std::string& label, ImportResult& result)
{
    auto about = read_about(memory);
    const std::string current = about ? *about : std::string();
    if (current.find(item.text) != std::string::npos) {
        result.skipped.push_back(label + " — уже в «О себе»");
        return;
    }
    // An about text "A\n" becomes "A", a blank line, the "## Из …" heading, a blank line and the
    // new text. With an empty about text trim_start takes off the leading blank lines.
    const std::string combined = std::string(text::trim_end(current)) + "\n\n## Из " + item.agent + " (" + item.source
        + ")\n\n" + item.text;
    auto stored = set_about(memory, text::trim_start(combined));
    if (!stored) {
        result.errors.push_back(label + " — " + stored.error().message);
        return;
    }
    result.imported.push_back(label);
}

// A server waiting for the merge. The label is kept because the outcome is known only after the
// write.
struct CollectedServer {
    std::string name;
    Json entry;
    std::string label;
};

void merge_servers(const ImportEnv& env, const std::vector<CollectedServer>& collected, ImportResult& result)
{
    const fs::path file = mcp::user_mcp_file(env.home);
    // Must precede the read: a change made by another holder between the two would be overwritten
    // by the write below.
    const auto held = mcp::lock_mcp_file(file);
    auto servers = mcp::read_mcp_config_file(file);
    if (!servers) {
        result.errors.push_back("MCP-серверы — " + servers.error().message);
        return;
    }
    std::set<std::string> added;
    for (const CollectedServer& server : collected) {
        // Covers both the names already in the file and those added earlier in this loop, so the
        // first ticked server of a name wins.
        if (servers->contains(server.name))
            continue;
        // One entry that does not parse ends the merge before the write: no collected server is
        // stored.
        auto config = mcp::parse_server_config(server.name, server.entry);
        if (!config) {
            result.errors.push_back("MCP-серверы — " + config.error().message);
            return;
        }
        servers->emplace(server.name, std::move(*config));
        added.insert(server.name);
    }
    if (!added.empty()) {
        auto written = mcp::write_mcp_config_file(file, *servers);
        if (!written) {
            result.errors.push_back("MCP-серверы — " + written.error().message);
            return;
        }
    }
    // Labels are sorted out only after the write, so none is called imported when the write
    // failed. With "fs" ticked from two tools and new to the file, the first label is imported and
    // the second skipped as a namesake; had the file held "fs", both would be skipped as existing.
    std::set<std::string> reported;
    for (const CollectedServer& server : collected) {
        if (!added.contains(server.name))
            result.skipped.push_back(server.label + " — уже есть");
        else if (reported.insert(server.name).second)
            result.imported.push_back(server.label);
        else
            result.skipped.push_back(server.label + " — одноимённый сервер уже перенесён");
    }
}

}  // namespace

OrderedJson ImportResult::to_json() const
{
    OrderedJson out;
    out["imported"] = imported;
    out["skipped"] = skipped;
    out["errors"] = errors;
    return out;
}

ImportResult apply_imports(const ImportEnv& env, const Memory& memory, const std::vector<std::string>& ids)
{
    ImportResult result;
    if (ids.empty())
        return result;
    const std::vector<ImportItem> items = scan_imports(env);
    std::vector<CollectedServer> servers;
    for (const std::string& id : ids) {
        auto found = std::find_if(items.begin(), items.end(), [&id](const ImportItem& item) { return item.id == id; });
        if (found == items.end()) {
            // The id comes from the caller: only its start is quoted.
            result.errors.push_back("не найдено: " + host::quoted_input(id));
            continue;
        }
        const std::string label = import_item_label(*found);
        if (found->problem) {
            result.errors.push_back(label + " — " + *found->problem);
            continue;
        }
        if (found->kind == "mcp")
            servers.push_back({found->name, found->entry, label});
        else if (found->kind == "skill")
            import_skill(env, *found, label, result);
        else if (found->kind == "command" || found->kind == "agent")
            import_definition(env, *found, label, result);
        else
            import_instructions(memory, *found, label, result);
    }
    if (!servers.empty())
        merge_servers(env, servers, result);
    return result;
}

}  // namespace kavra::ext
