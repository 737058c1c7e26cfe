/*
 * Adds, refreshes, removes and detects a marked block of two import lines in Claude Code's
 * personal CLAUDE.md. claude_memory_paths works out the target file and both lines;
 * set_claude_link and claude_link_state take that result and read the file afresh on each call. An
 * edit reads the whole file, finds the block's byte range, builds the new text in memory and
 * writes it back in one piece, so text outside the block is carried over apart from line feeds at
 * the join. A read that fails ends the call before anything is written.
 */
#include "ext/memory/claude_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/store.hpp"
#include "core/text.hpp"

namespace kavra::ext {

namespace fs = std::filesystem;

namespace {

// "~/" and the rest when `file` lies inside `profile` (whole components), else the full path.
std::string shown_claude_path(const fs::path& file, const std::optional<fs::path>& profile)
{
    // The comparison works on path components after `.` and `..` are folded, without following
    // links. With the profile /home/u, /home/u/.kavra/CLAUDE.md becomes ~/.kavra/CLAUDE.md, while
    // /home/u2/x keeps its full path because u and u2 are different components.
    std::string shown;
    if (profile && !profile->empty()) {
        const fs::path base = profile->lexically_normal();
        const fs::path target = file.lexically_normal();
        auto [base_end, target_at] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
        // A trailing separator of the profile shows as an empty last component.
        const bool inside = base_end == base.end() || (std::next(base_end) == base.end() && base_end->empty());
        // A path equal to the profile folder has nothing to show after "~/", so it falls through
        // to the full path.
        if (inside && target_at != target.end()) {
            fs::path rest;
            for (; target_at != target.end(); ++target_at)
                rest /= *target_at;
            shown = "~/" + path_display_string(rest);
        }
    }
    if (shown.empty())
        shown = path_display_string(file);
    for (char& c : shown)
        if (c == '\\')
            c = '/';
    return shown;
}

std::string managed_block_text(const ClaudeMemoryPaths& paths)
{
    // No line feed follows the end marker: set_claude_link compares this text with a trimmed block
    // and adds the line feed itself when writing.
    return std::string(claude_block_begin) + "\n" + paths.about_line + "\n" + paths.index_line + "\n"
        + std::string(claude_block_end);
}

// The file as text; a missing file is empty. A folder in its place is refused by the read
// itself (EISDIR), so the message names the real cause.
Result<std::string> read_claude_file(const fs::path& path)
{
    auto refused = [&path](std::string_view reason) {
        return Error{ErrorCode::io, "не удалось прочитать " + path_display_string(path) + ": " + std::string(reason)};
    };
    auto failed = [&refused](int error_number) { return refused(std::strerror(error_number)); };
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::string();
        return failed(errno);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // close may change errno, so the read's error is kept first.
            const int saved = errno;
            ::close(fd);
            return failed(saved);
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // The file is rewritten whole, so text that is not UTF-8 is refused rather than repaired:
    // a repair would replace the user's bytes for good.
    if (!text::is_valid_utf8(text))
        return refused("текст не в кодировке UTF-8");
    return text;
}

Result<void> write_claude_file(const fs::path& path, const std::string& text)
{
    std::error_code ec;
    // Links are resolved first so that the write lands on the file a linked CLAUDE.md points to
    // and the link itself stays. canonical fails when the file does not exist yet; the given path
    // is used then.
    fs::path target = fs::canonical(path, ec);
    if (ec)
        target = path;
    struct stat before {};
    const bool existed = ::stat(target.c_str(), &before) == 0;
    auto written = write_atomic(target, text);
    if (!written)
        return Error{ErrorCode::io, "не удалось записать " + path_display_string(target) + ": " + written.error().message};
    // The new file carries the old mode bits again (a read-only file stays read-only); a
    // failure here leaves the content written, which is what the user asked for.
    if (existed)
        (void)::chmod(target.c_str(), before.st_mode & 07777);
    return {};
}

// Lets a block saved with CRLF line ends, or with its final line feed, compare equal to
// managed_block_text.
std::string strip_crs_and_trailing_space(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r')
            out.push_back(c);
    return std::string(text::trim_end(out));
}

}  // namespace

Result<ClaudeMemoryPaths> claude_memory_paths(const fs::path& home, const std::optional<fs::path>& profile)
{
    fs::path folder;
    // CLAUDE_CONFIG_DIR decides only where CLAUDE.md lies; the two import lines are still
    // shortened against the profile folder.
    const char* configured = std::getenv("CLAUDE_CONFIG_DIR");
    if (configured != nullptr && *configured != '\0')
        folder = configured;
    else if (profile && !profile->empty())
        folder = *profile / ".claude";
    else
        return Error{ErrorCode::not_found, "не найдена домашняя папка"};
    ClaudeMemoryPaths paths;
    paths.file = folder / "CLAUDE.md";
    paths.about_line = "@" + shown_claude_path(home / "CLAUDE.md", profile);
    paths.index_line = "@" + shown_claude_path(home / "memory" / "MEMORY.md", profile);
    return paths;
}

std::optional<ManagedBlock> find_managed_block(std::string_view text)
{
    const std::size_t begin_marker = text.find(claude_block_begin);
    if (begin_marker == std::string_view::npos)
        return std::nullopt;
    const std::size_t line_feed = text.rfind('\n', begin_marker);
    const std::size_t begin = line_feed == std::string_view::npos ? 0 : line_feed + 1;
    // The search starts at the begin marker, so a stray end marker earlier in the text is ignored.
    const std::size_t end_marker = text.find(claude_block_end, begin_marker);
    if (end_marker == std::string_view::npos)
        return std::nullopt;
    // With "a", a line feed, the begin marker, a line feed, the end marker, a line feed and "b",
    // the end marker starts at 23 and is 18 bytes long, so the range is 2 to 42 and "b" stays
    // outside.
    const std::size_t after = text.find('\n', end_marker + claude_block_end.size());
    return ManagedBlock{begin, after == std::string_view::npos ? text.size() : after + 1};
}

Result<bool> set_claude_link(const ClaudeMemoryPaths& paths, bool enable)
{
    auto read = read_claude_file(paths.file);
    if (!read)
        return std::move(read).error();
    const std::string& text = *read;
    const std::optional<ManagedBlock> block = find_managed_block(text);
    std::string updated;
    if (enable) {
        const std::string fresh = managed_block_text(paths);
        if (block) {
            const std::string_view old_block = std::string_view(text).substr(block->begin, block->end - block->begin);
            // A block that already matches is left alone. One that names other paths goes on to be
            // replaced where it stands, not moved to the end.
            if (strip_crs_and_trailing_space(old_block) == fresh)
                return true;
            updated = text.substr(0, block->begin) + fresh + "\n" + text.substr(block->end);
        } else {
            // The new block goes last, set off by an empty line: "abc" becomes "abc", an empty
            // line and the block. An empty or blank file gets no such separator.
            updated = text;
            if (!updated.empty() && updated.back() != '\n')
                updated += '\n';
            if (!text::is_blank(updated))
                updated += '\n';
            updated += fresh;
            updated += '\n';
        }
    } else {
        if (!block)
            return false;
        updated = text.substr(0, block->begin) + text.substr(block->end);
        // Takes back the empty line that enabling put before a block at the end: "abc" and two
        // line feeds are left after the cut, and one of these goes. With text after the block, the
        // line feeds stay as they are.
        if (block->end == text.size() && updated.size() >= 2 && updated.ends_with("\n\n"))
            updated.pop_back();
    }
    auto written = write_claude_file(paths.file, updated);
    if (!written)
        return std::move(written).error();
    return enable;
}

Result<bool> claude_link_state(const ClaudeMemoryPaths& paths)
{
    auto read = read_claude_file(paths.file);
    if (!read)
        return std::move(read).error();
    // Only the markers count: a block whose lines name outdated paths still reports as linked.
    return find_managed_block(*read).has_value();
}

}  // namespace kavra::ext
