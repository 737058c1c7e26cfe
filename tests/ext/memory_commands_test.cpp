/*
 * Tests the commands that save, delete and list memory notes and store the text about the user.
 * Each note is a Markdown file with front matter, MEMORY.md is an index with one link line per
 * note, and the about text is in CLAUDE.md, so most tests call a command and then compare these
 * files byte for byte. The fixture replaces the store's clock with a counter that the tests move
 * by hand, which makes the timestamps exact. Several tests edit the index themselves, because
 * lines written by the user must survive a save.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "core/settings.hpp"
#include "core/store.hpp"
#include "ext/memory.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::ext {
namespace {

namespace fs = std::filesystem;
using test::AppHarness;
using test::read_file;
using test::write_file;

constexpr std::int64_t new_year = 1704067200;  // 2024-01-01T00:00:00Z

// Two-byte letters, so character limits and byte limits differ.
std::string cyrillic(int letters)
{
    std::string text;
    for (int i = 0; i < letters; ++i)
        text += "ж";
    return text;
}

class MemoryCommandsTest : public testing::Test {
protected:
    MemoryCommandsTest()
    {
        // Without a fixed clock the created and updated times could not be compared exactly.
        harness.app().state<Memory>().set_clock([this] { return now.load(); });
    }

    fs::path notes() const { return harness.home() / "memory"; }

    test::Outcome save(Json note) { return harness.invoke("memory_save_note", Json{{"note", std::move(note)}}); }

    // Every file below the home folder's memory folder with its content.
    std::vector<std::pair<std::string, std::string>> memory_files() const
    {
        // A missing folder gives an empty list, the same as an empty one. The result is sorted
        // because directory_iterator promises no order.
        std::vector<std::pair<std::string, std::string>> files;
        if (fs::exists(notes()))
            for (const auto& entry : fs::directory_iterator(notes()))
                files.emplace_back(entry.path().filename().string(), read_file(entry.path()));
        std::sort(files.begin(), files.end());
        return files;
    }

    // Declared before the harness so that it is destroyed after it; the store holds a clock that
    // reads this value. It is atomic because commands may run on another thread than the test.
    std::atomic<std::int64_t> now{new_year};  // read by the clock the harness's store calls
    AppHarness harness;
};

TEST_F(MemoryCommandsTest, SavesANewNoteInTheFixedForm)
{
    // The title is trimmed and its inner runs of spaces shrink to one. The text loses its final
    // line feed in the answer and gets one back in the file, and the missing type becomes user.
    auto outcome = save(Json{{"title", "  Мой   любимый язык "}, {"text", "Rust\n"}});
    ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
    EXPECT_EQ(outcome.text, R"({"id":"moy-lyubimyy-yazyk","title":"Мой любимый язык","description":"","type":"user",)"
                            R"("text":"Rust","createdAt":1704067200,"updatedAt":1704067200})");
    EXPECT_EQ(read_file(notes() / "moy-lyubimyy-yazyk.md"),
              "---\nname: moy-lyubimyy-yazyk\ntitle: Мой любимый язык\ndescription: \"\"\nmetadata:\n  type: user\n"
              "  created: 2024-01-01T00:00:00Z\n  updated: 2024-01-01T00:00:00Z\n---\n\nRust\n");
    EXPECT_EQ(read_file(notes() / "MEMORY.md"), "- [Мой любимый язык](moy-lyubimyy-yazyk.md)\n");

    now = new_year + 60;
    // The same title gives the same slug, which is taken, so the new note gets the suffix -2 and
    // the first file is not overwritten.
    auto second = save(Json{{"title", "Мой любимый язык"}, {"description", "второй"}});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ((*second.result)["id"], "moy-lyubimyy-yazyk-2");
    EXPECT_EQ(read_file(notes() / "MEMORY.md"), "- [Мой любимый язык](moy-lyubimyy-yazyk.md)\n"
                                                "- [Мой любимый язык](moy-lyubimyy-yazyk-2.md) — второй\n");

    now = new_year + 120;
    // A known id, trimmed first, means an update: the creation time stays and the update time
    // moves on. The file keeps its name although the title changed, so links to it go on working,
    // and its index line is replaced in place.
    auto again = save(Json{{"id", " moy-lyubimyy-yazyk "}, {"title", "Язык"}, {"text", "Go"}, {"type", "project"}});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again.result)["createdAt"], new_year);
    EXPECT_EQ((*again.result)["updatedAt"], new_year + 120);
    EXPECT_EQ(read_file(notes() / "MEMORY.md"), "- [Язык](moy-lyubimyy-yazyk.md)\n"
                                                "- [Мой любимый язык](moy-lyubimyy-yazyk-2.md) — второй\n");

    // An id with no file yet creates a note under exactly that name, without turning it into Latin
    // letters.
    auto fresh = save(Json{{"id", "своя-заметка-1"}, {"title", "Своя"}});
    ASSERT_TRUE(fresh.ok()) << fresh.error.value_or("");
    EXPECT_EQ((*fresh.result)["createdAt"], new_year + 120);
    EXPECT_TRUE(fs::exists(notes() / "своя-заметка-1.md"));
}

TEST_F(MemoryCommandsTest, RefusesBadNotesBeforeWritingAnything)
{
    struct Row {
        const char* name;
        Json note;
        std::string error;
    };
    const std::string title_error = "название заметки — от 1 до 200 символов";
    const std::string id_error = "недопустимый id заметки";
    // Each length is one past its limit. Titles are measured in characters and the text in bytes,
    // 32 KB being 32768. Where both title and type are wrong the title is reported, so the order
    // of the checks is fixed too. The id memory is refused in any case because its file could
    // collide with MEMORY.md on a file system that ignores case.
    const std::vector<Row> rows = {
        {"blank title", {{"title", "   "}}, title_error},
        {"long title", {{"title", cyrillic(201)}}, title_error},
        {"long description", {{"title", "t"}, {"description", std::string(301, 'd')}},
         "описание заметки — не длиннее 300 символов"},
        {"unknown type", {{"title", "t"}, {"type", "task"}}, "тип заметки — user, feedback, project или reference"},
        {"long text", {{"title", "t"}, {"text", std::string(32769, 'x')}}, "заметка — не больше 32 КБ"},
        {"title before type", {{"title", ""}, {"type", "task"}}, title_error},
        {"id memory", {{"title", "t"}, {"id", "Memory"}}, id_error},
        {"hidden id", {{"title", "t"}, {"id", ".hidden"}}, id_error},
        {"id with slash", {{"title", "t"}, {"id", "a/b"}}, id_error},
        {"id with colon", {{"title", "t"}, {"id", "a:b"}}, id_error},
        {"long id", {{"title", "t"}, {"id", std::string(121, 'i')}}, id_error},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto outcome = save(row.note);
        EXPECT_EQ(outcome.error, row.error);
        // Checked after each row: a refused note must leave neither a file nor an index behind.
        EXPECT_TRUE(memory_files().empty());
    }
    // Deleting applies the same id rules as saving, so a slash cannot lead it out of the notes
    // folder.
    for (const std::string& id : std::vector<std::string>{"Memory", ".hidden", "a/b", std::string(121, 'i'), std::string()}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(harness.invoke("memory_delete_note", Json{{"id", id}}).error, id_error);
    }

    std::string limit(32768, 'x');
    // The limits themselves are accepted. The title in the next line has 200 characters but 400
    // bytes, so counting bytes would refuse it.
    EXPECT_TRUE(save(Json{{"title", "t"}, {"text", limit}}).ok());
    EXPECT_TRUE(save(Json{{"title", cyrillic(200)}, {"description", std::string(300, 'd')}}).ok());
}

TEST_F(MemoryCommandsTest, SlugsFromTitles)
{
    struct Row {
        std::string title;
        std::string id;
    };
    // The rows share one folder, so their order matters: the first title without letters gets the
    // fallback note and the next one note-2. Memory becomes memory-2 although no such note exists,
    // as that name is reserved. Slugs stop at 60 characters: 19 letters, a hyphen and 40 of the 60
    // letters b. The long sentence is 59 characters long, because the cut falls on a hyphen, which
    // is then dropped.
    const std::vector<Row> rows = {
        {"Щука, ёж и Ўзбек", "shchuka-ezh-i-uzbek"},
        {"Объём — 5%", "obem-5"},
        {"Ї та ґ та Һ", "yi-ta-g-ta-h"},
        {"İstanbul", "i-stanbul"},
        {"!!! 🙂", "note"},
        {"🙂", "note-2"},
        {"Memory", "memory-2"},
        {"Съешь ещё этих мягких французских булок, да выпей же чаю",
         "sesh-eshche-etikh-myagkikh-frantsuzskikh-bulok-da-vypey-zhe"},
        {std::string(19, 'a') + " " + std::string(60, 'b'), std::string(19, 'a') + "-" + std::string(40, 'b')},
        {"Ђ љ Ab", "ab"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        auto outcome = save(Json{{"title", row.title}});
        ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
        EXPECT_EQ((*outcome.result)["id"], row.id);
    }
    // A directory with the wanted name also counts as taken; the file could not be written over
    // it.
    fs::create_directory(notes() / "taken.md");
    EXPECT_EQ((*save(Json{{"title", "Taken"}}).result)["id"], "taken-2");
}

TEST_F(MemoryCommandsTest, KeepsForeignIndexLinesAndRebuildsAMissingIndex)
{
    ASSERT_TRUE(save(Json{{"title", "Один"}}).ok());
    now = new_year + 10;
    ASSERT_TRUE(save(Json{{"title", "Два"}}).ok());
    // An index edited by hand: it has a heading, a line of the user's own and two links to odin,
    // one of them in angle brackets. dva is missing from it.
    write_file(notes() / "MEMORY.md", "# Заметки\n- [Старое](odin.md)\nсвоя строка\n- [Дубль](<odin.md>)\n\n");
    now = new_year + 20;
    ASSERT_TRUE(save(Json{{"id", "odin"}, {"title", "Один"}, {"text", "новый"}}).ok());
    // The first link is rewritten in place and the duplicate goes. The other lines stay, down to
    // the empty one at the end, and dva is not added, since saving one note does not bring back
    // lines the user removed.
    EXPECT_EQ(read_file(notes() / "MEMORY.md"), "# Заметки\n- [Один](odin.md)\nсвоя строка\n\n");

    // When a line has to be appended, the empty lines at the end are dropped first, so the list
    // does not drift apart.
    write_file(notes() / "MEMORY.md", "# Заметки\n\n\n");
    ASSERT_TRUE(save(Json{{"title", "T"}}).ok());
    EXPECT_EQ(read_file(notes() / "MEMORY.md"), "# Заметки\n- [T](t.md)\n");

    // With no index there is nothing of the user's to keep, so it is built again from the note
    // files, dva included.
    fs::remove(notes() / "MEMORY.md");
    now = new_year + 30;
    ASSERT_TRUE(save(Json{{"id", "dva"}, {"title", "Два"}, {"text", "x"}}).ok());
    // Oldest first: dva keeps its creation time although it was saved last.
    EXPECT_EQ(read_file(notes() / "MEMORY.md"), "- [Один](odin.md)\n- [Два](dva.md)\n- [T](t.md)\n");

    fs::remove(notes() / "MEMORY.md");
    // A directory in place of the index can be neither read nor replaced by a file.
    fs::create_directory(notes() / "MEMORY.md");
    auto failed = save(Json{{"title", "Новая"}});
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error->starts_with("не удалось прочитать MEMORY.md: ")) << *failed.error;
    // The note file is written before the index, so the note exists and is listed although the
    // save reported an error.
    auto listed = harness.invoke("memory_get");
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ((*listed.result)["notes"][0]["id"], "novaya");
}

TEST_F(MemoryCommandsTest, SavesAtOnceGetTheirOwnIdsAndIndexLines)
{
    std::vector<std::shared_ptr<test::PendingCall>> calls;
    // All calls are started before the first wait, so they compete for the same slug and the same
    // index file.
    for (int i = 0; i < 8; ++i)
        calls.push_back(harness.start("memory_save_note", Json{{"note", Json{{"title", "Одно и то же"}}}}));
    std::vector<std::string> ids;
    for (const auto& call : calls) {
        auto outcome = harness.wait(call);
        ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
        ids.push_back((*outcome.result)["id"]);
    }
    // std::unique finds equal neighbours only, hence the sort. Two saves that both took a name as
    // free would show up as a repeated id.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    auto index = read_file(notes() / "MEMORY.md");
    // Eight lines mean that no save overwrote the index with a copy read before another save
    // finished.
    EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 8);
    for (const auto& id : ids)
        EXPECT_NE(index.find("](" + id + ".md)"), std::string::npos) << id;
}

TEST_F(MemoryCommandsTest, DeletesTheFileAndEveryIndexLine)
{
    ASSERT_TRUE(save(Json{{"title", "Один"}}).ok());
    ASSERT_TRUE(save(Json{{"title", "Два"}}).ok());
    // odin is linked twice, the second time in angle brackets, and both lines must go with the
    // file.
    write_file(notes() / "MEMORY.md", "# Заметки\n- [Один](odin.md)\n- [Два](dva.md)\n- [Ещё](<odin.md>)\n");

    // Deleting a note that does not exist succeeds with null and leaves the index alone, so
    // repeating a delete does no harm.
    auto unknown = harness.invoke("memory_delete_note", Json{{"id", "nobody"}});
    ASSERT_TRUE(unknown.ok());
    EXPECT_TRUE(unknown.result->is_null());
    EXPECT_EQ(read_file(notes() / "MEMORY.md"), "# Заметки\n- [Один](odin.md)\n- [Два](dva.md)\n- [Ещё](<odin.md>)\n");

    ASSERT_TRUE(harness.invoke("memory_delete_note", Json{{"id", "odin"}}).ok());
    EXPECT_FALSE(fs::exists(notes() / "odin.md"));
    EXPECT_EQ(read_file(notes() / "MEMORY.md"), "# Заметки\n- [Два](dva.md)\n");
}

TEST_F(MemoryCommandsTest, WritesTheAboutText)
{
    struct Row {
        std::string text;
        std::string stored;
    };
    // Space at the end is cut and one line feed added, but the indent at the start stays. Blank
    // text stores an empty file; the file is not removed.
    for (const auto& row : std::vector<Row>{{"  x  \n\n", "  x\n"}, {"   ", ""}, {"Я — Ира.", "Я — Ира.\n"}}) {
        SCOPED_TRACE(row.text);
        auto outcome = harness.invoke("memory_set_about", Json{{"text", row.text}});
        ASSERT_TRUE(outcome.ok());
        EXPECT_TRUE(outcome.result->is_null());
        ASSERT_TRUE(fs::is_regular_file(harness.home() / "CLAUDE.md"));
        EXPECT_EQ(read_file(harness.home() / "CLAUDE.md"), row.stored);
    }
    // One byte over 32 KB. The refusal comes before the write, so the text from the last row is
    // still there.
    auto refused = harness.invoke("memory_set_about", Json{{"text", std::string(32769, 'x')}});
    EXPECT_EQ(refused.error, "«О себе» — не больше 32 КБ");
    EXPECT_EQ(read_file(harness.home() / "CLAUDE.md"), "Я — Ира.\n");
    EXPECT_TRUE(harness.invoke("memory_set_about", Json{{"text", std::string(32768, 'x')}}).ok());
}

TEST_F(MemoryCommandsTest, GetAnswersEverythingInItsKeyOrder)
{
    auto empty = harness.invoke("memory_get");
    ASSERT_TRUE(empty.ok()) << empty.error.value_or("");
    // Dumped as JSON so that the path is quoted and escaped just as in the answer.
    std::string dir = Json(path_display_string(harness.home())).dump();
    // With no files at all the command still succeeds, with empty values and memory switched on.
    EXPECT_EQ(empty.text, R"({"about":"","notes":[],"enabled":true,"dir":)" + dir + "}");

    // Written directly and not through memory_set_about, to show that reading returns the text as
    // it stands, with its outer spaces.
    write_file(harness.home() / "CLAUDE.md", "  обо мне  ");
    ASSERT_TRUE(save(Json{{"title", "A"}, {"type", "feedback"}}).ok());
    // Switching memory off changes the enabled flag alone; the notes and the about text are still
    // returned.
    ASSERT_TRUE(harness.app().state<Settings>().update(Json{{"memory", false}}).has_value());
    auto full = harness.invoke("memory_get");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full.text, R"({"about":"  обо мне  ","notes":[{"id":"a","title":"A","description":"","type":"feedback",)"
                         R"("text":"","createdAt":1704067200,"updatedAt":1704067200}],"enabled":false,"dir":)"
                             + dir + "}");

    fs::remove(harness.home() / "CLAUDE.md");
    // An about text that is missing counts as empty, but one that cannot be read fails the whole
    // command, so the caller does not mistake it for an empty text.
    fs::create_directory(harness.home() / "CLAUDE.md");
    auto broken = harness.invoke("memory_get");
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(broken.error->starts_with("не удалось прочитать CLAUDE.md: ")) << *broken.error;
}

}  // namespace
}  // namespace kavra::ext
