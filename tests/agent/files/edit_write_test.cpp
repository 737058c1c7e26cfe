/*
 * Runs Edit and Write on files in a project folder and checks the answer, the bytes on disk and
 * the undo data. A change passes two stages: the first checks the input and yields a prepared
 * write or an error, and the second, `write_tool`, carries it out. Both stages and Read share the
 * files, stamps and documents service in `context_`, so what a test has read or written earlier
 * decides what a later call may do. Replacing one of these services affects the calls that follow
 * in the same test.
 */
#include "agent/runtime/agent_services.hpp"
#include "agent/tools/files/edit_tool.hpp"
#include "agent/tools/files/file_text.hpp"
#include "agent/tools/files/read_tool.hpp"
#include "agent/tools/files/write_tool.hpp"
#include "core/digest.hpp"
#include "docs/docx_writer.hpp"
#include "docs/edit/edit_office_document.hpp"
#include "docs/office_zip.hpp"
#include "docs/xlsx_writer.hpp"
#include "file_tools_fixture.hpp"
#include "support/agent/local_sh_runner.hpp"
#include "workspace/remote/remote_files.hpp"

namespace kavra::agent::test_files {
namespace {

// A documents service whose packaging fails.
class FailingPackaging final : public Documents {
public:
    boost::asio::awaitable<Result<std::optional<std::string>>> extract_text(std::filesystem::path, std::string) override
    {
        // A success without text, unlike the two methods below, which return errors.
        co_return std::optional<std::string>();
    }
    boost::asio::awaitable<Result<docs::EditedDocument>> edit_office(docs::OfficeEditRequest) override
    {
        co_return Error("no edits");
    }
    boost::asio::awaitable<Result<std::string>> build_office(std::string, std::string) override
    {
        // The packaging case in `WriteRefusals` expects this text unchanged as the tool's answer.
        co_return Error("упаковка не удалась");
    }
};

// The entries of a package, name and text, in stored order.
std::vector<std::pair<std::string, std::string>> package_parts(const std::string& bytes)
{
    std::vector<std::pair<std::string, std::string>> parts;
    auto zip = docs::OfficeZip::open(bytes);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the check below keeps the empty result from being dereferenced.
    EXPECT_TRUE(zip);
    if (!zip)
        return parts;
    // An entry that yields no text is listed as "unreadable" rather than left out, so the list
    // still has one pair for each entry.
    for (const std::string& name : zip->entry_names())
        parts.emplace_back(name, zip->read_part(name).value().value_or("unreadable"));
    return parts;
}

class EditWriteTest : public FileToolsTest {
protected:
    // Goes through the same `context_` as `edit` and `write`, so the stamp it records is the one
    // they look up.
    ToolOutcome read(const std::string& name) { return run(read_tool(context_, Json{{"file_path", name}})); }

    // The executor's road for Edit and Write: the first stage, then the write.
    ToolOutcome carry_out(Result<PreparedWrite> prepared)
    {
        // A refusal in the first stage ends here with its message as the whole text, so
        // `write_tool` is not reached and the file stays as it was.
        if (!prepared)
            return ToolOutcome::error(prepared.error().message);
        return run(write_tool(*prepared, *context_.files, *context_.stamps, context_.documents.get()));
    }
    ToolOutcome edit(Json input)
    {
        return carry_out(run(edit_tool(input, *context_.files, *context_.stamps, context_.documents.get())));
    }
    ToolOutcome write(Json input)
    {
        return carry_out(run(write_preflight(input, *context_.files, *context_.stamps, context_.documents.get())));
    }
    // Sends `replace_all` as a JSON boolean in every call; the string form "true" has its own row
    // in the table below.
    ToolOutcome edit(const std::string& name, const std::string& old_text, const std::string& new_text, bool all = false)
    {
        return edit(Json{{"file_path", name}, {"old_string", old_text}, {"new_string", new_text}, {"replace_all", all}});
    }
};

TEST_F(EditWriteTest, EditMatchesAndKeepsLineEnds)
{
    struct Row {
        const char* name;
        std::string before;
        Json input;
        std::string after;
    };
    const std::string numbered_old = "     2\tbeta\n     3\tgamma";
    // Inputs leave out the path, which the loop adds. In the CRLF row the line feeds of "B\nG\nH"
    // reach the disk as CRLF, and in the row with trailing spaces the three spaces after "beta" go
    // with the replaced line. The byte-order mark is a separate literal before "1" because a hex
    // escape takes in every hex digit that follows it.
    const Row rows[] = {
        {"CRLF file, LF strings", "alpha\r\nbeta\r\ngamma\r\n", {{"old_string", "beta\ngamma"}, {"new_string", "B\nG\nH"}},
         "alpha\r\nB\r\nG\r\nH\r\n"},
        {"trailing spaces", "alpha\nbeta   \ngamma\n", {{"old_string", "beta\ngamma"}, {"new_string", "BETA\nGAMMA"}},
         "alpha\nBETA\nGAMMA\n"},
        {"Read's prefixes on both strings", "alpha\nbeta\ngamma\n",
         {{"old_string", numbered_old}, {"new_string", "     2\tB\n     3\tG"}}, "alpha\nB\nG\n"},
        {"Read's prefixes only on old_string", "alpha\nbeta\ngamma\n",
         {{"old_string", numbered_old}, {"new_string", "X"}}, "alpha\nX\n"},
        {"replace_all as a string", "x x x", {{"old_string", "x"}, {"new_string", "y"}, {"replace_all", "true"}}, "y y y"},
        {"byte-order mark kept", "\xEF\xBB\xBFone\ntwo\n", {{"old_string", "one"}, {"new_string", "1"}},
         "\xEF\xBB\xBF" "1\ntwo\n"},
        {"path instead of file_path", "q", {{"file_path", "  "}, {"old_string", "q"}, {"new_string", "r"}}, "r"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No Read comes first: a text file may be edited unread, while the Office documents
        // further down may not.
        put("f.txt", row.before);
        Json input = row.input;
        // The one row that brings its own `file_path` has a blank one, which must count as absent
        // so that `path` is used instead.
        if (input.contains("file_path"))
            input["path"] = "f.txt";
        else
            input["file_path"] = "f.txt";
        const ToolOutcome outcome = edit(input);
        ASSERT_FALSE(outcome.is_error) << outcome.text;
        // Compared as a prefix because a preview of the changed lines follows.
        EXPECT_TRUE(outcome.text.starts_with("Изменён файл " + shown("f.txt") + "\n")) << outcome.text;
        EXPECT_EQ(get("f.txt"), row.after);
        ASSERT_TRUE(outcome.meta["undo"].is_object());
        // Undo keeps the entire old text, with its byte-order mark and line ends, and not just the
        // replaced piece.
        EXPECT_EQ(outcome.meta["undo"]["before"], row.before);
        // The hash is that of the text as stored, so in the CRLF row it covers the converted line
        // ends and not the strings that were sent.
        EXPECT_EQ(outcome.meta["undo"]["afterHash"], sha256_hex(row.after));
    }
}

TEST_F(EditWriteTest, EditRefusals)
{
    put("three.txt", "x x x");
    put("f.txt", "content\n");
    put("empty.txt", "");
    put("cp1251.txt", "\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0\n");
    // Two bytes are enough, because the expected refusal is about the document type and not about
    // a damaged package.
    put("slides.pptx", "PK");
    put_fifo("pipe");
    // One byte past the limit, the smallest size that has to be refused.
    put_sparse("big.log", local_read_limit_bytes + 1);
    const std::string not_new = "не задано поле «new_string» — это текст, который встанет на место old_string; чтобы "
                                "удалить old_string, передайте пустую строку: \"new_string\": \"\"";
    struct Row {
        const char* name;
        Json input;
        std::string text;
    };
    // Several rows also fix the order of the checks. "missing.md" with an empty old_string is
    // reported as a missing file, not as an empty string. The letter "a" does not occur in
    // "content\n", yet equal strings and misplaced cells are named before any failed search. A
    // number for old_string is treated like a missing field and is not converted to text.
    const Row rows[] = {
        {"three occurrences", {{"file_path", "three.txt"}, {"old_string", "x"}, {"new_string", "y"}},
         "old_string встречается 3 раз — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: true"},
        {"equal strings", {{"file_path", "f.txt"}, {"old_string", "a"}, {"new_string", "a"}},
         "old_string и new_string совпадают — менять нечего"},
        {"empty old_string on a missing file", {{"file_path", "missing.md"}, {"old_string", ""}, {"new_string", "a"}},
         "файла нет: " + shown("missing.md") + " (новый файл создаёт Write)"},
        {"empty old_string", {{"file_path", "f.txt"}, {"old_string", ""}, {"new_string", "a"}},
         "old_string пуст — укажите точный кусок текста, который нужно заменить"},
        {"cells on a text file",
         {{"file_path", "f.txt"}, {"old_string", "a"}, {"new_string", "b"}, {"cells", {{"B3", 42}}}},
         "cells — только для книг Excel (.xlsx); в остальных файлах — old_string и new_string"},
        {"old_string not a string", {{"file_path", "f.txt"}, {"old_string", 5}, {"new_string", "a"}},
         "не задано поле «old_string»"},
        {"new_string missing", {{"file_path", "f.txt"}, {"old_string", "a"}}, not_new},
        {"empty file", {{"file_path", "empty.txt"}, {"old_string", "a"}, {"new_string", "b"}},
         "old_string не найден: файл пуст — текст в него записывает Write"},
        {"not UTF-8", {{"file_path", "cp1251.txt"}, {"old_string", "a"}, {"new_string", "b"}},
         shown("cp1251.txt")
             + " не в кодировке UTF-8 — Edit его не меняет, чтобы не испортить остальные символы; перекодируйте файл "
               "командой (например, iconv -f cp1251 -t utf-8) или правьте его командой в Bash"},
        {"PowerPoint", {{"file_path", "slides.pptx"}, {"old_string", "a"}, {"new_string", "b"}},
         shown("slides.pptx")
             + " — документ PPTX: его не записать текстом. Создайте Word (.docx) или Excel (.xlsx) через Write, либо "
               "командой (Python: python-pptx; pandoc)"},
        // Opened without waiting for a writer, refused on its descriptor.
        {"FIFO", {{"file_path", "pipe"}, {"old_string", "a"}, {"new_string", "b"}}, shown("pipe") + " — не обычный файл"},
        {"past the read limit", {{"file_path", "big.log"}, {"old_string", "a"}, {"new_string", "b"}},
         shown("big.log") + " больше 20 МБ — такой файл меняют командой в Bash"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolOutcome outcome = edit(row.input);
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, row.text);
    }
    // The refused edits must leave the bytes alone, above all in the file whose encoding Edit
    // cannot handle.
    EXPECT_EQ(get("cp1251.txt"), "\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0\n");
    EXPECT_EQ(get("three.txt"), "x x x");
}

TEST_F(EditWriteTest, DocumentEditRefusals)
{
    const std::string book = docs::tables_to_xlsx("| a | b |\n|---|---|\n| 1 | 2 |\n").value();
    const std::string report = docs::markdown_to_docx("Первый абзац\n\nВторой абзац\n").value();
    // The same bytes are stored under two names and just one of each pair is read, which shows
    // that permission to edit hangs on the path that was read and not on the content.
    put("book.xlsx", book);
    put("unread.xlsx", book);
    put("report.docx", report);
    put("unread.docx", report);
    // Asserted, because without a recorded stamp the later rows would get the "read it first"
    // refusal instead of the one they are about.
    ASSERT_FALSE(read("book.xlsx").is_error);
    ASSERT_FALSE(read("report.docx").is_error);
    const std::string not_new = "не задано поле «new_string» — это текст, который встанет на место old_string; чтобы "
                                "удалить old_string, передайте пустую строку: \"new_string\": \"\"";
    const std::string cells_hint = "задайте cells — ячейки по адресам, например {\"B3\":42,\"B4\":\"=SUM(B2:B3)\"}, или "
                                   "old_string и new_string — замену текста в ячейке";
    struct Row {
        const char* name;
        Json input;
        std::string text;
    };
    // A missing file is reported before the unread state and before an empty old_string. For a
    // book, two empty strings count as no request at all and bring the hint about cells, while a
    // Word document names the empty old_string. The word "абзац" stands once in each of the two
    // paragraphs, which makes the 2 in the last row.
    const Row rows[] = {
        {"missing book", {{"file_path", "missing.xlsx"}, {"cells", {{"B3", 42}}}},
         "файла нет: " + shown("missing.xlsx") + " (новый документ создаёт Write)"},
        {"missing document, empty old_string", {{"file_path", "missing.docx"}, {"old_string", ""}, {"new_string", "a"}},
         "файла нет: " + shown("missing.docx") + " (новый документ создаёт Write)"},
        {"unread book", {{"file_path", "unread.xlsx"}, {"cells", {{"B3", 42}}}},
         "сначала прочитайте " + shown("unread.xlsx") + " инструментом Read — менять файл, не видя его, нельзя"},
        {"unread document", {{"file_path", "unread.docx"}, {"old_string", "Первый"}, {"new_string", "1"}},
         "сначала прочитайте " + shown("unread.docx") + " инструментом Read — менять файл, не видя его, нельзя"},
        {"empty cells on a book", {{"file_path", "book.xlsx"}, {"cells", Json::object()}}, cells_hint},
        {"nothing asked of a book", {{"file_path", "book.xlsx"}}, cells_hint},
        {"two empty strings on a book", {{"file_path", "book.xlsx"}, {"old_string", ""}, {"new_string", ""}}, cells_hint},
        {"book without new_string", {{"file_path", "book.xlsx"}, {"old_string", "a"}}, not_new},
        {"document without old_string", {{"file_path", "report.docx"}, {"new_string", "a"}}, "не задано поле «old_string»"},
        {"document without new_string", {{"file_path", "report.docx"}, {"old_string", "a"}}, not_new},
        {"equal strings", {{"file_path", "report.docx"}, {"old_string", "a"}, {"new_string", "a"}},
         "old_string и new_string совпадают — менять нечего"},
        {"cells on a document",
         {{"file_path", "report.docx"}, {"old_string", "a"}, {"new_string", "b"}, {"cells", {{"B2", 1}}}},
         "cells — только для книг Excel (.xlsx); в Word — old_string и new_string"},
        {"empty old_string", {{"file_path", "report.docx"}, {"old_string", ""}, {"new_string", "b"}},
         "old_string пуст — укажите точный кусок текста, который нужно заменить"},
        {"not in the document", {{"file_path", "report.docx"}, {"old_string", "Третий"}, {"new_string", "b"}},
         "old_string не найден в документе — сверьте текст с тем, что показал Read (замена — в пределах одного абзаца)"},
        {"twice in the document", {{"file_path", "report.docx"}, {"old_string", "абзац"}, {"new_string", "b"}},
         "old_string встречается 2 раз — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: true"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolOutcome outcome = edit(row.input);
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, row.text);
    }
    // Whole packages are compared, so even a repack with the same content would fail here.
    EXPECT_EQ(get("book.xlsx"), book);
    EXPECT_EQ(get("report.docx"), report);
    // The refusal must come before anything is created under the missing name.
    EXPECT_FALSE(std::filesystem::exists(path("missing.docx")));
}

TEST_F(EditWriteTest, DocumentEditChangesThePackageInPlace)
{
    const std::string report = docs::markdown_to_docx("Первый абзац\n\nВторой абзац\n").value();
    put("report.docx", report);
    // Needed for the edit below, since an unread document is refused.
    ASSERT_FALSE(read("report.docx").is_error);
    const ToolOutcome edited = edit("report.docx", "Второй", "Третий");
    ASSERT_FALSE(edited.is_error) << edited.text;
    EXPECT_TRUE(edited.text.starts_with("Изменён файл " + shown("report.docx") + "\n")) << edited.text;
    EXPECT_NE(edited.text.find("Третий абзац"), std::string::npos) << edited.text;
    // Document edits give no undo data, unlike edits of local UTF-8 text files.
    EXPECT_TRUE(edited.meta["undo"].is_null());
    EXPECT_EQ(edited.meta["removed"], 1);
    EXPECT_EQ(edited.meta["added"], 1);
    // The diff is made from the document's text and not from its package, so a paragraph appears
    // as a line and changing one word removes one line and adds one.
    const std::string diff = edited.meta["diff"].get<std::string>();
    EXPECT_NE(diff.find("\n-Второй абзац\n"), std::string::npos) << diff;
    EXPECT_NE(diff.find("\n+Третий абзац\n"), std::string::npos) << diff;
    // The file is then read back, because changed bytes alone would not show that the package
    // still opens with the new text in it.
    EXPECT_NE(get("report.docx"), report);
    EXPECT_NE(read("report.docx").text.find("Третий абзац"), std::string::npos);
    // The write recorded the new stamp: a second edit needs no new Read.
    const ToolOutcome again = edit("report.docx", "Первый", "Нулевой");
    ASSERT_FALSE(again.is_error) << again.text;
    EXPECT_NE(read("report.docx").text.find("Нулевой абзац"), std::string::npos);
}

TEST_F(EditWriteTest, EditWithoutReadRecordsNoStamp)
{
    put("f.txt", "one\n");
    const ToolOutcome edited = edit("f.txt", "one", "two");
    ASSERT_FALSE(edited.is_error) << edited.text;
    // The edit succeeds but leaves no stamp, so a Write, which would replace the whole file, is
    // still refused.
    EXPECT_FALSE(context_.stamps->contains(path("f.txt")));
    EXPECT_EQ(write({{"file_path", "f.txt"}, {"content", "three"}}).text,
              "сначала прочитайте " + shown("f.txt") + " инструментом Read — менять файл, не видя его, нельзя");

    // After a Read the edit records the new stamp, so Write goes ahead.
    read("f.txt");
    ASSERT_FALSE(edit("f.txt", "two", "2").is_error);
    EXPECT_TRUE(context_.stamps->contains(path("f.txt")));
    // The edit changed the file after the Read, so with the Read's old stamp this Write would be
    // refused as a change made since reading.
    EXPECT_FALSE(write({{"file_path", "f.txt"}, {"content", "three"}}).is_error);
    EXPECT_EQ(get("f.txt"), "three");
}

TEST_F(EditWriteTest, WriteNewAndExistingFiles)
{
    // Neither "sub" nor "dir" exists yet, so Write has to create the folders on the way. A new
    // file needs no Read.
    const ToolOutcome created = write({{"file_path", "sub/dir/new.txt"}, {"content", "a\nb\nc\n"}});
    ASSERT_FALSE(created.is_error) << created.text;
    // The preview uses Read's layout: the number padded to six characters, a tab, then the line.
    EXPECT_EQ(created.text, "Создан файл " + shown("sub/dir/new.txt") + "\n     1\ta\n     2\tb\n     3\tc\n");
    EXPECT_EQ(created.meta["created"], true);
    EXPECT_EQ(created.meta["added"], 3);
    // A null `before` says that the file did not exist, which differs from an empty string for an
    // empty file. The whole object is compared, so an extra key would fail the test.
    EXPECT_EQ(created.meta["undo"], Json({{"afterHash", sha256_hex("a\nb\nc\n")}, {"before", nullptr}}));
    // A second Write needs no Read: the first one recorded the stamp.
    const ToolOutcome again = write({{"file_path", "sub/dir/new.txt"}, {"content", "d\n"}});
    EXPECT_FALSE(again.is_error) << again.text;
    EXPECT_TRUE(again.text.starts_with("Изменён файл "));

    // Changed outside after a Read.
    put("seen.txt", "v1\n");
    read("seen.txt");
    // `put` goes around the tools, so the stamp from the Read above no longer fits the file.
    put("seen.txt", "v2 written by someone else\n");
    EXPECT_EQ(write({{"file_path", "seen.txt"}, {"content", "mine"}}).text,
              shown("seen.txt") + " изменился после чтения — прочитайте его снова");
    // The refused Write must not destroy what the other writer left.
    EXPECT_EQ(get("seen.txt"), "v2 written by someone else\n");

    // CRLF carries over and the hash covers the bytes on disk.
    put("dos.txt", "a\r\nb\r\n");
    read("dos.txt");
    // The content has plain line feeds, and the CRLF of the existing file decides the result: 4
    // bytes sent become 6 on disk.
    const ToolOutcome dos = write({{"file_path", "dos.txt"}, {"content", "x\ny\n"}});
    ASSERT_FALSE(dos.is_error) << dos.text;
    EXPECT_EQ(get("dos.txt"), "x\r\ny\r\n");
    EXPECT_EQ(dos.meta["undo"]["afterHash"], sha256_hex(get("dos.txt")));

    // The byte-order mark carries over too.
    put("bom.txt", "\xEF\xBB\xBFold\n");
    read("bom.txt");
    const ToolOutcome bom = write({{"file_path", "bom.txt"}, {"content", "new\n"}});
    EXPECT_EQ(get("bom.txt"), "\xEF\xBB\xBFnew\n");
    // The old text comes back with its mark, so putting it back would restore the exact bytes.
    EXPECT_EQ(bom.meta["undo"]["before"], "\xEF\xBB\xBFold\n");
    EXPECT_EQ(bom.meta["undo"]["afterHash"], sha256_hex(get("bom.txt")));

    // Not UTF-8: replaced, but without undo.
    put("latin1.txt", "caf\xE9\n");
    read("latin1.txt");
    const ToolOutcome latin1 = write({{"file_path", "latin1.txt"}, {"content", "café\n"}});
    EXPECT_FALSE(latin1.is_error);
    EXPECT_TRUE(latin1.meta["undo"].is_null());
}

TEST_F(EditWriteTest, WritePreviewAndUndoLimits)
{
    std::string hundred;
    for (int i = 1; i <= 100; ++i)
        hundred += "line " + std::to_string(i) + "\n";
    put("h.txt", hundred);
    read("h.txt");
    std::string changed = hundred;
    changed.replace(changed.find("line 50\n"), 8, "fifty\n");
    const ToolOutcome outcome = write({{"file_path", "h.txt"}, {"content", changed}});
    std::string expected = "Изменён файл " + shown("h.txt") + "\n";
    for (int i = 47; i <= 58; ++i)
        expected += "    " + std::to_string(i) + "\t" + (i == 50 ? std::string("fifty") : "line " + std::to_string(i)) + "\n";
    EXPECT_EQ(outcome.text, expected);
    EXPECT_EQ(outcome.meta["added"], 1);
    EXPECT_EQ(outcome.meta["removed"], 1);

    // Writing the same content again is allowed without a Read, because the Write above recorded
    // its stamp. With no change to show, the preview falls back to the last three lines.
    const ToolOutcome same = write({{"file_path", "h.txt"}, {"content", changed}});
    EXPECT_EQ(same.text, "Изменён файл " + shown("h.txt") + "\n    98\tline 98\n    99\tline 99\n   100\tline 100\n");
    EXPECT_EQ(same.meta["diff"], "");

    // A single long line is cut after 2000 characters and marked with an ellipsis, so the preview
    // stays short even for a file without line breaks.
    EXPECT_EQ(write_preview("", std::string(5000, 'z')), "     1\t" + std::string(2000, 'z') + "…\n");

    // Here the old text is what is too large for undo; the new content is just five bytes. The
    // Write still succeeds, without a way back.
    put("big.txt", std::string(300000, 'b'));
    read("big.txt");
    const ToolOutcome big = write({{"file_path", "big.txt"}, {"content", "small"}});
    EXPECT_FALSE(big.is_error);
    EXPECT_TRUE(big.meta["undo"].is_null());

    // Kept at the end because later calls would go through this wrapper too. A new local file
    // would get undo data with a null `before`, so the null below comes from the files looking
    // remote.
    context_.files = std::make_shared<RemoteLookingFiles>(context_.files);
    const ToolOutcome remote = write({{"file_path", "remote.txt"}, {"content", "r"}});
    EXPECT_FALSE(remote.is_error);
    EXPECT_TRUE(remote.meta["undo"].is_null());
}

TEST_F(EditWriteTest, RemoteTargetThroughItsOwnCommands)
{
    const std::string folder = project_.path().string();
    auto runner = std::make_shared<kavra::test::LocalShRunner>(project_.path(), folder);
    // The commands run in a local shell on the project folder, and that folder is also the remote
    // root, so `get` can check the result directly on disk.
    context_.files = std::make_shared<workspace::RemoteFiles>(runner, workspace::RemoteTarget{workspace::RemoteKind::ssh, "box"},
                                                              folder, folder);
    const ToolOutcome created = write({{"file_path", "r/notes.txt"}, {"content", "one\ntwo\n"}});
    ASSERT_FALSE(created.is_error) << created.text;
    EXPECT_TRUE(created.meta["undo"].is_null());
    EXPECT_EQ(get("r/notes.txt"), "one\ntwo\n");
    const ToolOutcome shown_lines = read("r/notes.txt");
    EXPECT_EQ(shown_lines.text, "     1\tone\n     2\ttwo\n");
    // The Write above recorded a stamp, and so did the Read. The edit then reads and writes the
    // file through the same remote commands.
    const ToolOutcome edited = edit("r/notes.txt", "two", "2");
    ASSERT_FALSE(edited.is_error) << edited.text;
    EXPECT_TRUE(edited.meta["undo"].is_null());
    EXPECT_EQ(get("r/notes.txt"), "one\n2\n");
    // A Word document arrives as the package a local write makes (its entries dated when built).
    const std::string markdown = "# Заголовок\n| a | b |\n|---|---|\n| 1 | 2 |\n";
    const ToolOutcome document = write({{"file_path", "r/report.docx"}, {"content", markdown}});
    ASSERT_FALSE(document.is_error) << document.text;
    const std::string local = docs::markdown_to_docx(markdown).value();
    // The two packages are built at different moments and their entry dates may differ, so raw
    // bytes are not compared. Equal size and equal names, order and text of the entries stand in
    // for that.
    EXPECT_EQ(get("r/report.docx").size(), local.size());
    EXPECT_EQ(package_parts(get("r/report.docx")), package_parts(local));
    // No similar-name hint on a remote target.
    EXPECT_EQ(read("r/Notes.txt").text, "файла нет: " + folder + "/r/Notes.txt");
}

TEST_F(EditWriteTest, WriteRefusals)
{
    std::filesystem::create_directories(path("folder"));
    // A regular file that one row uses as a parent folder, so creating the folder has to fail.
    put("plain", "a file");
    put_fifo("pipe");
    put_sparse("big.log", local_read_limit_bytes + 1);
    struct Row {
        const char* name;
        Json input;
        std::string text;
    };
    // A number is not accepted as content and is not turned into "42". The file "r.PDF" does not
    // exist, so its refusal rests on the name, and the upper-case ending shows that case does not
    // matter.
    const Row rows[] = {
        {"content a number", {{"file_path", "x.txt"}, {"content", 42}}, "не задано поле «content»"},
        {"no path", {{"content", "x"}}, "не задано поле «path»"},
        {"folder", {{"file_path", "folder"}, {"content", "x"}}, shown("folder") + " — это папка"},
        {"PDF", {{"file_path", "r.PDF"}, {"content", "x"}},
         shown("r.PDF") + " — документ PDF: его не записать текстом. Создайте Word (.docx) или Excel (.xlsx) через "
                          "Write, либо командой (Python: python-pptx; pandoc)"},
        {"parent is a file", {{"file_path", "plain/child.txt"}, {"content", "x"}},
         "не удалось создать папку " + shown("plain") + ": "},
        {"FIFO", {{"file_path", "pipe"}, {"content", "x"}}, shown("pipe") + " — не обычный файл"},
        {"past the read limit", {{"file_path", "big.log"}, {"content", "x"}},
         shown("big.log") + " больше 20 МБ — такой файл меняют командой в Bash"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolOutcome outcome = write(row.input);
        EXPECT_TRUE(outcome.is_error);
        // Compared as a prefix, because in the row with a file as parent the reason for the
        // failure follows the colon.
        EXPECT_TRUE(outcome.text.starts_with(row.text)) << outcome.text;
        // A failed Write carries no diff and no undo data, so nothing can mistake it for a change
        // that took place.
        EXPECT_EQ(outcome.meta, Json::object());
    }
    // A packaging failure writes nothing.
    auto failing = std::make_shared<FailingPackaging>();
    // Stays in place for the rest of the test, including the empty text file at the end, which
    // needs no packaging.
    context_.documents = failing;
    const ToolOutcome unpacked = write({{"file_path", "w.docx"}, {"content", "# Title"}});
    EXPECT_TRUE(unpacked.is_error);
    EXPECT_EQ(unpacked.text, "упаковка не удалась");
    EXPECT_EQ(unpacked.meta, Json::object());
    // Packaging has to come before the target is created, or a failure would leave an empty or
    // partial document behind.
    EXPECT_FALSE(std::filesystem::exists(path("w.docx")));
    // An empty content is a valid content.
    EXPECT_FALSE(write({{"file_path", "empty.txt"}, {"content", ""}}).is_error);
    EXPECT_EQ(get("empty.txt"), "");
}

TEST_F(EditWriteTest, PreparedDocumentBytesAreWrittenAsTheyAre)
{
    put("e.docx", "old package");
    // Built by hand to test the second stage alone. There is no Read, and the write still goes
    // through, so the refusal of unread files belongs to the first stage.
    PreparedWrite prepared;
    prepared.path = path("e.docx");
    // The two texts describe the change, while the bytes set further down are what goes to disk.
    prepared.content = "new text";
    prepared.previous = "old text";
    prepared.document_kind = docs::DocKind::docx;
    // The length is given because the text contains a zero byte, where a plain conversion would
    // stop: 4 bytes of signature, 15 of " edited package", the zero and 5 of "bytes" make 25.
    prepared.document_bytes = std::string("PK\x03\x04 edited package\0bytes", 25);
    const ToolOutcome outcome = carry_out(prepared);
    ASSERT_FALSE(outcome.is_error) << outcome.text;
    EXPECT_TRUE(outcome.text.starts_with("Изменён файл " + shown("e.docx") + "\n")) << outcome.text;
    EXPECT_TRUE(outcome.meta["undo"].is_null());
    // Equality shows that the ready bytes were used and no new package was built from `content`,
    // and that the part after the zero byte was written too.
    EXPECT_EQ(get("e.docx"), *prepared.document_bytes);
}

}  // namespace
}  // namespace kavra::agent::test_files
