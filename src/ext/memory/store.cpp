/*
 * Keeps the memory on disk under one home folder: CLAUDE.md holds the about text, memory/MEMORY.md
 * the index, and the other accepted .md files in memory/ one note each. A note's id is its file
 * name, so validate_note_id decides which files are listed, parse_note_file fills the note, and
 * read_index_titles supplies titles that its header lacks. set_about and load_notes take the
 * memory's hold themselves; list_memory_notes wants one from its caller, and the index functions
 * take none.
 */
#include "ext/memory/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/store.hpp"
#include "core/text.hpp"
#include "ext/memory.hpp"

namespace kavra::ext {

namespace fs = std::filesystem;

Memory::Memory(fs::path home)
    : home_(std::move(home))
{
}

std::int64_t Memory::now() const
{
    {
        // A clock that was set runs while clock_lock_ is held, so set_clock cannot replace it in
        // mid-call.
        std::lock_guard held(clock_lock_);
        if (clock_)
            return clock_();
    }
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void Memory::set_clock(Clock clock)
{
    std::lock_guard held(clock_lock_);
    // An empty clock brings back the system time, since now() tests it before use.
    clock_ = std::move(clock);
}

namespace {

constexpr std::size_t about_limit_bytes = 32768;
constexpr std::size_t id_limit_chars = 120;
const char* const not_utf8_text = "текст не в кодировке UTF-8";

// Last-write time in whole Unix seconds; 0 before 1970.
std::int64_t file_time_of(const struct stat& info)
{
    return info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

// Reads a note file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_note_text(const fs::path& path)
{
    auto text = read_text_file(path);
    if (!text || !text::is_valid_utf8(*text))
        return std::nullopt;
    return std::move(*text);
}

bool is_plain_target_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
        || c == '-';
}

}  // namespace

fs::path memory_dir(const Memory& memory)
{
    return memory.home() / "memory";
}

// The ending is added as text and not as a path extension, so an id with a dot stays whole: "v1.2"
// becomes "v1.2.md".
fs::path note_path(const Memory& memory, std::string_view id)
{
    return memory_dir(memory) / (std::string(id) + ".md");
}

Result<std::string> read_about(const Memory& memory)
{
    auto text = read_text_file(memory.home() / "CLAUDE.md");
    if (!text) {
        if (text.error().code == ErrorCode::not_found)
            return std::string();
        return Error(ErrorCode::io, "не удалось прочитать CLAUDE.md: " + text.error().message, text.error().detail);
    }
    if (!text::is_valid_utf8(*text))
        return Error(ErrorCode::io, std::string("не удалось прочитать CLAUDE.md: ") + not_utf8_text);
    return std::move(*text);
}

Result<void> set_about(const Memory& memory, std::string_view text)
{
    // Counts the bytes as given, before trimming, and refuses before the hold is taken or the file
    // touched.
    if (text.size() > about_limit_bytes)
        return Error(ErrorCode::invalid_argument, "«О себе» — не больше 32 КБ");
    auto hold = memory.hold();
    std::string content(text::trim_end(text));
    if (!content.empty())
        content += '\n';
    auto written = write_atomic(memory.home() / "CLAUDE.md", content);
    if (!written)
        return Error(ErrorCode::io, "не удалось сохранить CLAUDE.md: " + written.error().message,
                     written.error().detail);
    return {};
}

Result<void> validate_note_id(std::string_view id)
{
    Error refused(ErrorCode::invalid_argument, "недопустимый id заметки");
    // The leading dot test also covers "." and "..", and "memory" in any letter case is kept for
    // the index, MEMORY.md.
    if (id.empty() || id.front() == '.' || text::equals_ascii_nocase(id, "memory"))
        return refused;
    // UTF-8 is checked before the loop below, which uses decoded values without asking whether
    // they are valid. The limit counts characters, not bytes.
    if (!text::is_valid_utf8(id) || text::char_count(id) > id_limit_chars)
        return refused;
    constexpr std::string_view forbidden = "/\\:*?\"<>|";
    for (std::size_t pos = 0; pos < id.size();) {
        auto c = text::decode_at(id, pos);
        if (c.value <= 0x1F || (c.value >= 0x7F && c.value <= 0x9F))
            return refused;
        // The ASCII test must come before the cast: Cyrillic "к" is U+043A, and its low byte 0x3A
        // alone would pass for a colon.
        if (c.value < 0x80 && forbidden.find(static_cast<char>(c.value)) != std::string_view::npos)
            return refused;
        pos += c.length;
    }
    return {};
}

// Undoes index_line: "- [A \[b\]](trip.md) — x" gives the title "A [b]" and the id "trip". What
// follows the closing parenthesis is ignored.
std::optional<IndexEntry> parse_index_line(std::string_view line)
{
    if (!line.starts_with("- ["))
        return std::nullopt;
    std::size_t pos = 3;
    std::string title;
    bool closed = false;
    while (pos < line.size()) {
        char c = line[pos];
        if (c == '\\' && pos + 1 < line.size()) {
            title += line[pos + 1];
            pos += 2;
            continue;
        }
        if (c == '\\') {
            // A backslash at the very end escapes nothing; the line then has no closing bracket.
            ++pos;
            continue;
        }
        if (c == ']') {
            closed = true;
            ++pos;
            break;
        }
        title += c;
        ++pos;
    }
    if (!closed || pos >= line.size() || line[pos] != '(')
        return std::nullopt;
    ++pos;
    auto end = line.find(')', pos);
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view target = line.substr(pos, end - pos);
    while (!target.empty() && target.front() == '<')
        target.remove_prefix(1);
    while (!target.empty() && target.back() == '>')
        target.remove_suffix(1);
    if (!target.ends_with(".md"))
        return std::nullopt;
    target.remove_suffix(3);
    return IndexEntry{std::string(target), std::move(title)};
}

std::string index_line(const MemoryNote& note)
{
    std::string line = "- [";
    for (char c : note.title) {
        // An unescaped "]" would end the title early in parse_index_line, and a bare backslash
        // would vanish from it.
        if (c == '\\' || c == '[' || c == ']')
            line += '\\';
        line += c;
    }
    line += "](";
    // Markdown ends a bare link target at a space, so an id such as "my plan" is put in angle
    // brackets.
    bool plain = std::all_of(note.id.begin(), note.id.end(), is_plain_target_char);
    if (!plain)
        line += '<';
    line += note.id + ".md";
    if (!plain)
        line += '>';
    line += ')';
    if (!note.description.empty())
        line += " — " + note.description;
    return line;
}

// Keeps two cases apart: no file gives an empty optional, an empty file gives a list with no
// lines.
Result<std::optional<std::vector<std::string>>> read_memory_index(const Memory& memory)
{
    auto text = read_text_file(memory_dir(memory) / "MEMORY.md");
    if (!text) {
        if (text.error().code == ErrorCode::not_found)
            return std::optional<std::vector<std::string>>();
        return Error(ErrorCode::io, "не удалось прочитать MEMORY.md: " + text.error().message, text.error().detail);
    }
    if (!text::is_valid_utf8(*text))
        return Error(ErrorCode::io, std::string("не удалось прочитать MEMORY.md: ") + not_utf8_text);
    std::vector<std::string> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        // A final line feed adds no empty last line, but blank lines in between are kept.
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return std::optional<std::vector<std::string>>(std::move(lines));
}

// Takes no hold itself, so a caller that reads, edits and writes the index has to keep one across
// all three steps, or another writer's lines could be lost.
Result<void> write_memory_index(const Memory& memory, const std::vector<std::string>& lines)
{
    std::string content;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0)
            content += '\n';
        content += lines[i];
    }
    if (!content.empty())
        content += '\n';
    auto written = write_atomic(memory_dir(memory) / "MEMORY.md", content);
    if (!written)
        return Error(ErrorCode::io, "не удалось сохранить MEMORY.md: " + written.error().message,
                     written.error().detail);
    return {};
}

// A failed read gives an empty map, because these titles are only a fallback for notes without
// their own. When an id appears twice, the later line wins.
IndexTitles read_index_titles(const Memory& memory)
{
    IndexTitles titles;
    auto lines = read_memory_index(memory);
    if (!lines || !*lines)
        return titles;
    for (const auto& line : **lines)
        if (auto entry = parse_index_line(line))
            titles[entry->id] = std::move(entry->title);
    return titles;
}

// The hold is not used in the body; asking for it makes the caller show that it has one.
Result<std::vector<MemoryNote>> list_memory_notes(const Memory& memory, const MemoryHold& /*hold*/)
{
    std::vector<MemoryNote> notes;
    fs::path dir = memory_dir(memory);
    std::error_code ec;
    fs::directory_iterator entries(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory)
            return notes;
        return Error(ErrorCode::io, "не удалось прочитать папку памяти: " + ec.message());
    }
    IndexTitles titles = read_index_titles(memory);
    for (fs::directory_iterator end; entries != end; entries.increment(ec)) {
        if (ec)
            return Error(ErrorCode::io, "не удалось прочитать папку памяти: " + ec.message());
        std::string name = entries->path().filename().string();
        if (!name.ends_with(".md"))
            continue;
        std::string id = name.substr(0, name.size() - 3);
        // This also drops the index itself, since "memory" is refused in any letter case.
        if (!validate_note_id(id))
            continue;
        struct stat info {};
        // lstat does not follow links, so a symbolic link is left out even when it points to a
        // regular file.
        if (::lstat(entries->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        auto text = read_note_text(entries->path());
        // One unreadable or non-UTF-8 note is passed over so that the others are still listed.
        if (!text)
            continue;
        notes.push_back(parse_note_file(std::move(id), *text, titles, file_time_of(info)));
    }
    // Newest first. Ids are unique within a folder, so the last comparison leaves no ties and the
    // order does not depend on how the directory is walked.
    std::sort(notes.begin(), notes.end(), [](const MemoryNote& a, const MemoryNote& b) {
        if (a.updated_at != b.updated_at)
            return a.updated_at > b.updated_at;
        if (a.created_at != b.created_at)
            return a.created_at > b.created_at;
        return a.id < b.id;
    });
    return notes;
}

Result<std::vector<MemoryNote>> load_notes(const Memory& memory)
{
    auto hold = memory.hold();
    return list_memory_notes(memory, hold);
}

std::optional<MemoryNote> load_note(const Memory& memory, std::string_view id)
{
    // Reads the whole index on each call; for several notes, read the titles once and use the
    // overload below.
    return load_note(memory, id, read_index_titles(memory));
}

std::optional<MemoryNote> load_note(const Memory& memory, std::string_view id, const IndexTitles& index_titles)
{
    fs::path path = note_path(memory, id);
    auto text = read_note_text(path);
    if (!text)
        return std::nullopt;
    struct stat info {};
    // A failed stat gives 0, the value for an unknown time, and the note still loads.
    std::int64_t file_time = ::stat(path.c_str(), &info) == 0 ? file_time_of(info) : 0;
    return parse_note_file(std::string(id), *text, index_titles, file_time);
}

}  // namespace kavra::ext
