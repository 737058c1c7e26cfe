/*
 * Serves the memory commands and holds the rules for saving and deleting notes. A handler checks
 * its arguments first, then runs the file work on the blocking pool with a shared pointer to
 * Memory. save_note and delete_note take the memory lock and keep the note files and the index in
 * step: the note's file changes first, the index after it. The index may also hold lines that are
 * not entries, so edits touch only the lines of the note concerned and carry the others over.
 */
#include "ext/memory/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "ext/memory.hpp"
#include "ext/memory/claude_link.hpp"
#include "ext/memory/store.hpp"

namespace kavra::ext {

namespace fs = std::filesystem;

namespace {

// The title and description limits count characters, while the text and slug limits count bytes.
constexpr std::size_t title_limit_chars = 200;
constexpr std::size_t description_limit_chars = 300;
constexpr std::size_t text_limit_bytes = 32768;
// Slugs hold only ASCII, so bytes and characters are the same here. The number save_note adds to a
// taken name comes on top of this limit.
constexpr std::size_t slug_limit_bytes = 60;
// A cut at a hyphen this early would leave too little of the title: cut at the byte limit.
constexpr std::size_t slug_min_cut_bytes = 19;

// The Latin spelling of the Cyrillic letters that have one; ъ and ь give nothing.
const std::map<char32_t, std::string_view>& transliteration()
{
    // Only lower-case letters are listed, so the title must be lowered before the lookup. The
    // table is built once, at the first call.
    static const std::map<char32_t, std::string_view> table = {
        {U'а', "a"},  {U'ә', "a"},  {U'б', "b"},  {U'в', "v"},  {U'г', "g"},    {U'ґ', "g"},  {U'ғ', "g"},
        {U'д', "d"},  {U'е', "e"},  {U'ё', "e"},  {U'э', "e"},  {U'є', "e"},    {U'ж', "zh"}, {U'з', "z"},
        {U'и', "i"},  {U'і', "i"},  {U'й', "y"},  {U'ы', "y"},  {U'к', "k"},    {U'қ', "k"},  {U'л', "l"},
        {U'м', "m"},  {U'н', "n"},  {U'ң', "n"},  {U'о', "o"},  {U'ө', "o"},    {U'п', "p"},  {U'р', "r"},
        {U'с', "s"},  {U'т', "t"},  {U'у', "u"},  {U'ў', "u"},  {U'ү', "u"},    {U'ұ', "u"},  {U'ф', "f"},
        {U'х', "kh"}, {U'ц', "ts"}, {U'ч', "ch"}, {U'ш', "sh"}, {U'щ', "shch"}, {U'ъ', ""},   {U'ь', ""},
        {U'ю', "yu"}, {U'я', "ya"}, {U'ї', "yi"}, {U'һ', "h"},
    };
    return table;
}

bool is_ascii_alnum(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Anything at the path, a dangling link included, takes the name.
bool path_taken(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Puts the saved note's line into the index. The caller must have written the note's file already
// and must hold the memory lock, which is passed on to the listing.
Result<void> update_index(const Memory& memory, const MemoryHold& hold, const MemoryNote& saved)
{
    auto index = read_memory_index(memory);
    if (!index)
        return std::move(index).error();
    std::vector<std::string> lines;
    if (!*index) {
        // No index yet (or the user removed it): rebuild it from the notes themselves.
        auto notes = list_memory_notes(memory, hold);
        if (!notes)
            return std::move(notes).error();
        // Oldest first, the order that appending each new note would have given; the id settles
        // equal times so the result does not depend on the listing's order.
        std::sort(notes->begin(), notes->end(), [](const MemoryNote& a, const MemoryNote& b) {
            if (a.created_at != b.created_at)
                return a.created_at < b.created_at;
            return a.id < b.id;
        });
        for (const auto& note : *notes)
            lines.push_back(index_line(note));
        // The saved note needs no line of its own here: its file is already on disk, so the
        // listing includes it.
        return write_memory_index(memory, lines);
    }

    std::string new_line = index_line(saved);
    bool placed = false;
    for (auto& line : **index) {
        auto entry = parse_index_line(line);
        // The first line for the id is replaced where it stands and later ones are dropped: with
        // lines a, b, a, saving a leaves the new a, then b.
        if (entry && entry->id == saved.id) {
            if (placed)
                continue;
            placed = true;
            lines.push_back(new_line);
            continue;
        }
        lines.push_back(std::move(line));
    }
    if (!placed) {
        // Blank lines at the end are dropped so that the new entry follows directly on the last
        // line with content.
        while (!lines.empty() && text::is_blank(lines.back()))
            lines.pop_back();
        lines.push_back(std::move(new_line));
    }
    return write_memory_index(memory, lines);
}

std::shared_ptr<Memory> memory_of(host::Call& call)
{
    auto memory = call.app().try_state<Memory>();
    // A missing store is a fault in the program's setup, not in the call, so it is fatal rather
    // than an error reply.
    if (!memory)
        host::fatal("memory store not registered");
    return memory;
}

// NoteInput from the `note` argument; unknown keys are ignored.
Result<NoteInput> note_input_from(host::Call& call)
{
    auto argument = call.arg<Json>("note");
    if (!argument)
        return std::move(argument).error();
    const Json& object = *argument;
    if (!object.is_object())
        return call.invalid("note", "invalid type: expected struct NoteInput");
    NoteInput input;
    // An absent key and a null both leave the field unset; another type than a string is an error
    // that names the key.
    auto optional_text = [&](const char* key, std::optional<std::string>& out) -> Result<void> {
        auto found = object.find(key);
        if (found == object.end() || found->is_null())
            return {};
        if (!found->is_string())
            return call.invalid("note", std::string("invalid type for `") + key + "`: expected a string");
        out = found->get<std::string>();
        return {};
    };
    std::optional<std::string> title;
    std::optional<std::string> text;
    for (auto [key, out] : {std::pair{"id", &input.id}, std::pair{"type", &input.type},
                            std::pair{"title", &title}, std::pair{"description", &input.description},
                            std::pair{"text", &text}}) {
        auto read = optional_text(key, *out);
        if (!read)
            return std::move(read).error();
    }
    // The title is the one required field, and a null title counts as missing. A missing text
    // becomes an empty one.
    if (!title)
        return call.invalid("note", "missing field `title`");
    input.title = std::move(*title);
    input.text = text.value_or("");
    return input;
}

asio::awaitable<Result<Json>> memory_get(host::Call& call)
{
    auto memory = memory_of(call);
    auto settings = call.app().try_state<Settings>();
    auto work = [memory, settings]() -> Result<Json> {
        auto about = read_about(*memory);
        if (!about)
            return std::move(about).error();
        auto notes = load_notes(*memory);
        if (!notes)
            return std::move(notes).error();
        OrderedJson list = OrderedJson::array();
        for (const auto& note : *notes)
            list.push_back(note_to_json(note));
        // Memory counts as enabled when no settings are registered.
        bool enabled = settings ? settings->get().memory : true;
        return host::ordered_result(OrderedJson{{"about", std::move(*about)},
                                               {"notes", std::move(list)},
                                               {"enabled", enabled},
                                               {"dir", path_display_string(memory->home())}});
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

asio::awaitable<Result<Json>> memory_save_note(host::Call& call)
{
    // The argument is checked before the pool is used, so a malformed note costs no file work.
    auto input = note_input_from(call);
    if (!input)
        co_return std::move(input).error();
    auto memory = memory_of(call);
    auto work = [memory, input = std::move(*input)]() -> Result<Json> {
        auto saved = save_note(*memory, input);
        if (!saved)
            return std::move(saved).error();
        return host::ordered_result(note_to_json(*saved));
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

asio::awaitable<Result<Json>> memory_delete_note(host::Call& call)
{
    auto id = call.arg<std::string>("id");
    if (!id)
        co_return std::move(id).error();
    auto memory = memory_of(call);
    auto work = [memory, id = std::move(*id)]() -> Result<Json> {
        auto deleted = delete_note(*memory, id);
        if (!deleted)
            return std::move(deleted).error();
        // Success carries no data, so the reply is null; this is also the reply when the note was
        // already gone.
        return Json(nullptr);
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

asio::awaitable<Result<Json>> memory_set_about(host::Call& call)
{
    auto text = call.arg<std::string>("text");
    if (!text)
        co_return std::move(text).error();
    auto memory = memory_of(call);
    // The lambda shares ownership of the store, which therefore lives at least as long as the work
    // on the pool.
    auto work = [memory, text = std::move(*text)]() -> Result<Json> {
        auto written = set_about(*memory, text);
        if (!written)
            return std::move(written).error();
        return Json(nullptr);
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

}  // namespace

// Turns a title into a file name of ASCII letters, digits and single hyphens. "Привет, мир!" gives
// "privet-mir": the comma and the space share one hyphen, and the one from the exclamation mark is
// trimmed off.
std::string note_slug(std::string_view title)
{
    std::string lower = text::to_lower(title);
    const auto& table = transliteration();
    std::string slug;
    for (std::size_t pos = 0; pos < lower.size();) {
        auto c = text::decode_at(lower, pos);
        pos += c.length;
        if (c.valid && c.value < 0x80 && is_ascii_alnum(c.value)) {
            slug += static_cast<char>(c.value);
            continue;
        }
        // ъ and ь are found with an empty spelling, so they vanish without a hyphen: "объект"
        // gives "obekt". A letter missing from the table does become a hyphen.
        if (auto found = table.find(c.value); c.valid && found != table.end()) {
            slug += found->second;
            continue;
        }
        if (!slug.empty() && slug.back() != '-')
            slug += '-';
    }
    std::string_view trimmed = slug;
    while (!trimmed.empty() && trimmed.front() == '-')
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '-')
        trimmed.remove_suffix(1);
    if (trimmed.size() > slug_limit_bytes) {
        // Prefers to cut between words. If the last hyphen in the first 60 bytes is at 55, 55
        // bytes remain; if it is at 19 or earlier, or there is none, the cut falls at 60 even
        // inside a word.
        auto hyphen = trimmed.substr(0, slug_limit_bytes).rfind('-');
        if (hyphen != std::string_view::npos && hyphen > slug_min_cut_bytes)
            trimmed = trimmed.substr(0, hyphen);
        else
            trimmed = trimmed.substr(0, slug_limit_bytes);
        while (!trimmed.empty() && trimmed.back() == '-')
            trimmed.remove_suffix(1);
    }
    // A title such as "!!!" leaves nothing, and a file name cannot be empty.
    return trimmed.empty() ? std::string("note") : std::string(trimmed);
}

// Creates a note, or overwrites the one whose id is given. The fields are cleaned and checked
// before the lock is taken, so bad input neither waits for it nor changes a file.
Result<MemoryNote> save_note(const Memory& memory, const NoteInput& input)
{
    MemoryNote note;
    note.title = text::collapse_whitespace(input.title);
    if (note.title.empty() || text::char_count(note.title) > title_limit_chars)
        return Error(ErrorCode::invalid_argument, "название заметки — от 1 до 200 символов");
    note.description = text::collapse_whitespace(input.description.value_or(""));
    if (text::char_count(note.description) > description_limit_chars)
        return Error(ErrorCode::invalid_argument, "описание заметки — не длиннее 300 символов");
    std::string_view type = input.type ? text::trim(*input.type) : std::string_view();
    // A missing or blank type means "user".
    note.type = type.empty() ? std::string("user") : std::string(type);
    if (!is_note_type(note.type))
        return Error(ErrorCode::invalid_argument, "тип заметки — user, feedback, project или reference");
    note.text = text::trim(input.text);
    // This counts UTF-8 bytes after trimming: Cyrillic letters take two each, so 16384 of them
    // reach the limit.
    if (note.text.size() > text_limit_bytes)
        return Error(ErrorCode::invalid_argument, "заметка — не больше 32 КБ");

    // Held until the return, so that picking a free id, writing the file and updating the index
    // form one step; otherwise two saves with the same title could pick the same id. The mutex is
    // not recursive, so code called from here must not call hold() again.
    auto hold = memory.hold();
    std::int64_t now = memory.now();
    std::string_view given_id = input.id ? text::trim(*input.id) : std::string_view();
    if (!given_id.empty()) {
        // The id becomes part of a file path, so it is checked before a path is built from it.
        auto valid = validate_note_id(given_id);
        if (!valid)
            return std::move(valid).error();
        note.id = given_id;
        // Only the creation time is kept, so the index's titles are not needed.
        auto existing = load_note(memory, note.id, IndexTitles{});
        // An id with no note that can be loaded is still accepted: the note is then written under
        // that id with the current time as its creation time.
        note.created_at = existing ? existing->created_at : now;
    } else {
        std::string slug = note_slug(note.title);
        note.id = slug;
        // The name "memory" is kept for the index, MEMORY.md, in any letter case because some file
        // systems ignore case. A title "Memory" thus gives "memory-2", and "plan" gives "plan-3"
        // when "plan" and "plan-2" are taken.
        for (int suffix = 2; text::equals_ascii_nocase(note.id, "memory") || path_taken(note_path(memory, note.id));
             ++suffix)
            note.id = slug + "-" + std::to_string(suffix);
        note.created_at = now;
    }
    // The clock may have been set back since the note was created; with a creation time of 1000
    // and a clock at 900, the update time is 1000, never earlier than the creation.
    note.updated_at = std::max(now, note.created_at);

    // The file must come before the index, because update_index may rebuild the index from the
    // files. If the index then fails, the call returns an error but the note's file stays.
    auto written = write_atomic(note_path(memory, note.id), note_file_text(note));
    if (!written)
        return Error(ErrorCode::io, "не удалось сохранить заметку: " + written.error().message, written.error().detail);
    auto indexed = update_index(memory, hold, note);
    if (!indexed)
        return std::move(indexed).error();
    return note;
}

Result<void> delete_note(const Memory& memory, std::string_view id)
{
    auto valid = validate_note_id(id);
    if (!valid)
        return valid;
    auto hold = memory.hold();
    fs::path path = note_path(memory, id);
    // A file that is already gone is no error, so a repeated delete still clears a leftover index
    // line.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Error(ErrorCode::io, "не удалось удалить заметку: " + system_text(errno));
    auto index = read_memory_index(memory);
    if (!index)
        return std::move(index).error();
    // Without an index there is no line to remove; the next save rebuilds it from the remaining
    // files.
    if (!*index)
        return {};
    std::vector<std::string> kept;
    for (auto& line : **index) {
        auto entry = parse_index_line(line);
        if (entry && entry->id == id)
            continue;
        kept.push_back(std::move(line));
    }
    // Moving lines out leaves the vector's size as it was, so equal sizes mean that no line was
    // dropped and the index file need not be rewritten.
    if (kept.size() == (*index)->size())
        return {};
    return write_memory_index(memory, kept);
}

void register_memory_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_async("memory_get", memory_get);
    dispatcher.add_async("memory_save_note", memory_save_note);
    dispatcher.add_async("memory_delete_note", memory_delete_note);
    dispatcher.add_async("memory_set_about", memory_set_about);
    // The link commands are registered here too, so one call sets up both groups.
    register_claude_link_commands(dispatcher);
}

}  // namespace kavra::ext
