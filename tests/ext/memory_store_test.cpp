/*
 * Checks the note store on a real temporary folder: which ids it accepts, how index lines are
 * written and parsed, which files are listed and in what order, how notes are joined into the
 * prompt text, and what is reported when reading, writing or deleting fails. The fixture owns the
 * folder, the Memory built on it and a clock that the tests control. Files are either written by
 * hand, to give odd states, or made through save, which moves the clock on after each note so that
 * newest-first order is fixed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "ext/memory.hpp"
#include "ext/memory/commands.hpp"
#include "ext/memory/store.hpp"
#include "ext/memory_context.hpp"
#include "support/temp_dir.hpp"

namespace kavra::ext {
namespace {

namespace fs = std::filesystem;
using test::write_file;

class MemoryStoreTest : public testing::Test {
protected:
    MemoryStoreTest()
    {
        // The lambda reads now at each call through this, so later changes to the member are seen
        // by the store. It can be set here because the members are all built before the
        // constructor's body runs.
        memory.set_clock([this] { return now; });
    }

    MemoryNote save(std::string title, std::string text = {}, std::string description = {})
    {
        auto saved = save_note(memory, NoteInput{.title = std::move(title),
                                                 .description = std::move(description),
                                                 .text = std::move(text)});
        EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().message);
        // One second passes after each save, so no two notes made this way share a time and their
        // order does not hang on a tie-break.
        ++now;
        return saved ? *saved : MemoryNote{};
    }

    void set_file_time(const fs::path& path, std::int64_t seconds)
    {
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        // The same seconds are set as access and modification time. A failed ASSERT leaves this
        // helper but not the test that called it.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    std::vector<std::string> listed_ids()
    {
        std::vector<std::string> ids;
        auto notes = load_notes(memory);
        EXPECT_TRUE(notes.has_value());
        if (notes)
            for (const auto& note : *notes)
                ids.push_back(note.id);
        return ids;
    }

    // Must stay above memory, which is built from its path: members are initialised in the order
    // they are declared.
    test::TempDir home;
    Memory memory{home.path()};
    std::int64_t now = 1704067200;
};

TEST_F(MemoryStoreTest, IdsRefuseWhatWouldBreakTheFolder)
{
    // MEMORY is refused in any letter case because MEMORY.md is the index. The rest are names with
    // a leading dot, separators and wildcard characters, control characters, an empty id, one of
    // 121 characters and one that is not UTF-8.
    for (const std::string& id : std::vector<std::string>{"Memory", "MEMORY", ".hidden", "a/b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b",
                           "a|b", "a\x01", "a\xc2\x85", "", std::string(121, 'x'), std::string("\xff")}) {
        SCOPED_TRACE(id);
        auto valid = validate_note_id(id);
        ASSERT_FALSE(valid);
        EXPECT_EQ(valid.error().message, "недопустимый id заметки");
    }
    // These 120 letters take 240 bytes and are still accepted, so the limit of 120 counts
    // characters and not bytes.
    std::string long_cyrillic;
    for (int i = 0; i < 120; ++i)
        long_cyrillic += "я";
    for (const std::string& id : std::vector<std::string>{"заметка-2", "my note", "memory-2", "a.b_c", long_cyrillic})
        EXPECT_TRUE(validate_note_id(id)) << id;
}

TEST_F(MemoryStoreTest, IndexLinesEscapeAndReadBack)
{
    MemoryNote note{"my note", "a [b] c\\d", "", "user", "", 0, 0};
    // Brackets and backslashes in the title are escaped so that the link still ends where it
    // should, and a file name with a space goes into angle brackets.
    EXPECT_EQ(index_line(note), "- [a \\[b\\] c\\\\d](<my note.md>)");
    auto entry = parse_index_line(index_line(note));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->id, "my note");
    EXPECT_EQ(entry->title, "a [b] c\\d");

    MemoryNote described{"a.b_c-1", "T", "описание [x]", "user", "", 0, 0};
    EXPECT_EQ(index_line(described), "- [T](a.b_c-1.md) — описание [x]");
    EXPECT_EQ(parse_index_line(index_line(described))->id, "a.b_c-1");

    // Each line misses one part of the form: no entry at all, a wrong extension, a gap before the
    // parenthesis, no closing parenthesis, no space after the dash, or an escaped bracket that
    // leaves the title open.
    for (std::string line : {"# Заметки", "- [a](b.txt)", "- [a] (b.md)", "- [a](b.md", "-[a](b.md)", "- [a\\](b.md)"})
        EXPECT_FALSE(parse_index_line(line)) << line;
    // Repeated angle brackets are all taken off, and text after the link is ignored.
    EXPECT_EQ(parse_index_line("- [x](<<<b.md>>) хвост")->id, "b");
}

TEST_F(MemoryStoreTest, ListsRegularNoteFilesInDisplayOrder)
{
    write_file(home / "memory/b.md", "---\ncreated: 2024-01-01\nupdated: 2024-01-03\n---\n");
    write_file(home / "memory/a.md", "---\ncreated: 2024-01-01\nupdated: 2024-01-03\n---\n");
    write_file(home / "memory/later.md", "---\ncreated: 2024-01-02\nupdated: 2024-01-03\n---\n");
    write_file(home / "memory/old.md", "---\ncreated: 2023-01-01\nupdated: 2023-01-01\n---\n");
    write_file(home / "memory/plain.md", "без заголовка");
    set_file_time(home / "memory/plain.md", 1600000000);
    write_file(home / "memory/ancient.md", "x");
    set_file_time(home / "memory/ancient.md", -100);
    // Not valid UTF-8: the listing skips this file and does not fail as a whole.
    write_file(home / "memory/broken.md", "\xff\xfe");
    write_file(home / "memory/notes.txt", "x");
    write_file(home / "memory/.hidden.md", "x");
    fs::create_directory(home / "memory/folder.md");
    fs::create_symlink(home / "memory/a.md", home / "memory/link.md");
    write_file(home / "memory/MEMORY.md", "- [Из индекса](plain.md)\n");

    // Newest update first, then newest creation, then id. The first three share their update date;
    // later was created a day after the others, and a and b differ by id alone. The text file, the
    // hidden file, the folder, the symlink and the index are left out.
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"later", "a", "b", "old", "plain", "ancient"}));
    auto notes = load_notes(memory);
    EXPECT_EQ((*notes)[4].title, "Из индекса");
    EXPECT_EQ((*notes)[4].created_at, 1600000000);
    // A file time before 1970, here -100, is raised to 0.
    EXPECT_EQ((*notes)[5].created_at, 0);

    // A home without a memory folder is an empty store and not an error, unlike a folder that
    // exists but cannot be read, tested below.
    test::TempDir empty;
    Memory nothing{empty.path()};
    EXPECT_TRUE(load_notes(nothing)->empty());
    EXPECT_EQ(*read_about(nothing), "");
    EXPECT_EQ(memory_prompt_context(&nothing, true), std::nullopt);
    EXPECT_EQ(memory_prompt_context(nullptr, true), std::nullopt);

    write_file(empty / "memory", "a file where the folder should be");
    auto failed = load_notes(nothing);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("не удалось прочитать папку памяти: ")) << failed.error().message;
}

TEST_F(MemoryStoreTest, PromptSectionListsNotesNewestFirst)
{
    write_file(home / "CLAUDE.md", "  Я — Ира.  \n");
    save("Пусто");
    save("Стиль", "  \n ", "коротко");
    save("Язык", "Rust,\n  не Go");
    // Line breaks and runs of blanks become one space so that a note stays on one line. A blank
    // text gives way to the description, and with neither the title stands alone.
    EXPECT_EQ(memory_prompt_context(&memory, true),
              "Я — Ира.\n\nЧто ты помнишь о пользователе (его заметки):\n- Язык: Rust, не Go\n- Стиль: коротко\n- Пусто");
    EXPECT_EQ(memory_prompt_context(&memory, false), "Я — Ира.");

    write_file(home / "CLAUDE.md", "");
    EXPECT_EQ(memory_prompt_context(&memory, false), std::nullopt);
    EXPECT_EQ(memory_prompt_context(&memory, true),
              "Что ты помнишь о пользователе (его заметки):\n- Язык: Rust, не Go\n- Стиль: коротко\n- Пусто");

    // An unreadable about text counts as empty; the notes still come.
    fs::remove(home / "CLAUDE.md");
    fs::create_directory(home / "CLAUDE.md");
    EXPECT_TRUE(memory_prompt_context(&memory, true)->starts_with("Что ты помнишь"));
}

TEST_F(MemoryStoreTest, PromptSectionStaysWithinItsByteBound)
{
    save("t", "", "d");
    // 16296 + "\n\n" + heading (79) + "\n" + "- t: d" (6) is exactly 16384.
    write_file(home / "CLAUDE.md", std::string(16296, 'a'));
    EXPECT_EQ(memory_prompt_context(&memory, true),
              std::string(16296, 'a') + "\n\nЧто ты помнишь о пользователе (его заметки):\n- t: d");
    write_file(home / "CLAUDE.md", std::string(16297, 'a'));
    // One byte over the limit drops the whole notes section, heading included; no half line is
    // left.
    EXPECT_EQ(memory_prompt_context(&memory, true), std::string(16297, 'a'));

    std::string letters;
    for (int i = 0; i < 10000; ++i)
        letters += "я";
    write_file(home / "CLAUDE.md", letters);
    // The about text alone is cut at 16384 bytes, which is 8192 two-byte letters, so the cut does
    // not split one.
    EXPECT_EQ(memory_prompt_context(&memory, true), letters.substr(0, 8192 * 2));
}

TEST_F(MemoryStoreTest, ReportsEachFailedWrite)
{
    save("Первая");
    const std::string index_before = test::read_file(home / "memory/MEMORY.md");
    struct Row {
        const char* name;
        fs::path target;
        std::function<Result<void>()> act;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"note file", home / "memory/pervaya.md",
         [&]() -> Result<void> {
             auto saved = save_note(memory, NoteInput{.id = "pervaya", .title = "Новая"});
             return saved ? Result<void>() : Result<void>(saved.error());
         },
         "не удалось сохранить заметку: "},
        {"index", home / "memory/MEMORY.md",
         [&]() -> Result<void> {
             auto saved = save_note(memory, NoteInput{.id = "pervaya", .title = "Новая"});
             return saved ? Result<void>() : Result<void>(saved.error());
         },
         "не удалось сохранить MEMORY.md: "},
        {"about", home / "CLAUDE.md", [&] { return set_about(memory, "обо мне"); }, "не удалось сохранить CLAUDE.md: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The fault lives for one row and strikes the renaming of that row's target alone, so
        // other files are still written normally.
        ScopedAtomicWriteFault fault(AtomicWriteFault{.fail_at = AtomicWriteStep::rename, .only_for = row.target});
        auto result = row.act();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with(row.message)) << result.error().message;
        // Holds for each row: a failed note file stops the save before the index, a failed index
        // keeps its old content, and the about text does not touch it.
        EXPECT_EQ(test::read_file(home / "memory/MEMORY.md"), index_before);
    }
    // The index failed after the note file was written: the note holds the new title.
    EXPECT_EQ(load_note(memory, "pervaya")->title, "Новая");
    EXPECT_FALSE(fs::exists(home / "CLAUDE.md"));

    // A folder with something in it sits at the note's path, so it cannot be removed like a file.
    fs::create_directories(home / "memory/folder.md/inside");
    auto deleted = delete_note(memory, "folder");
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().message.starts_with("не удалось удалить заметку: ")) << deleted.error().message;
}

TEST_F(MemoryStoreTest, AboutTextNeedsUtf8)
{
    write_file(home / "CLAUDE.md", "\xff");
    // Reading the about text directly reports the bad bytes, whereas the prompt section treats an
    // unreadable text as empty.
    auto about = read_about(memory);
    ASSERT_FALSE(about);
    EXPECT_TRUE(about.error().message.starts_with("не удалось прочитать CLAUDE.md: "));
}

}  // namespace
}  // namespace kavra::ext
