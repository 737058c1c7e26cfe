/*
 * Builds the memory section of a prompt: the about text first, then one line per note, the whole
 * kept within section_limit_bytes. A failed read of either source counts as empty, so the section
 * is made from what could be read and left out when nothing remains.
 */
#include <string_view>

#include "core/text.hpp"
#include "ext/memory.hpp"
#include "ext/memory/store.hpp"
#include "ext/memory_context.hpp"

namespace kavra::ext {

namespace {

// The whole section, about text included, costs at most this much of every request.
constexpr std::size_t section_limit_bytes = 16384;
constexpr std::string_view notes_heading = "Что ты помнишь о пользователе (его заметки):";

// The longest prefix of `text` that fits `limit` bytes without splitting a character.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = 0;
    while (end < text.size()) {
        // Steps by whole characters: three Cyrillic letters of two bytes each, cut at a limit of
        // 5, give 4 bytes.
        auto c = text::decode_at(text, end);
        if (end + c.length > limit)
            break;
        end += c.length;
    }
    return text.substr(0, end);
}

}  // namespace

std::optional<std::string> memory_prompt_context(const Memory* memory, bool include_notes)
{
    if (!memory)
        return std::nullopt;
    auto about = read_about(*memory);
    std::string about_text = about ? std::move(*about) : std::string();
    std::vector<MemoryNote> notes;
    if (include_notes) {
        auto loaded = load_notes(*memory);
        if (loaded)
            notes = std::move(*loaded);
    }

    std::string section(cut_at_char_boundary(text::trim(about_text), section_limit_bytes));
    std::string notes_part = section.empty() ? std::string() : std::string("\n\n");
    notes_part += notes_heading;
    bool any_note = false;
    for (const auto& note : notes) {
        std::string title = text::collapse_whitespace(note.title);
        std::string detail = text::collapse_whitespace(text::is_blank(note.text) ? note.description : note.text);
        std::string line = "- " + title;
        if (!detail.empty())
            line += ": " + detail;
        // The extra 1 is the line feed. Notes come newest first, so stopping at the first one that
        // does not fit leaves out that note and the older ones.
        if (section.size() + notes_part.size() + 1 + line.size() > section_limit_bytes)
            break;
        notes_part += '\n';
        notes_part += line;
        any_note = true;
    }
    // The heading goes in only with at least one note under it.
    if (any_note)
        section += notes_part;
    if (section.empty())
        return std::nullopt;
    return section;
}

}  // namespace kavra::ext
