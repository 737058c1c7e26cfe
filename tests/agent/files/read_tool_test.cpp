/*
 * Runs the read tool on real files in a temporary project and compares the whole answer: text,
 * error flag, metadata, and whether the file got a stamp. The helpers build input bytes and the
 * numbered text expected back, and the fixture passes each call through one shared context_. That
 * context carries state between the calls of a test: the stamps, the file operations and
 * can_show_pictures, the last two of which some tests replace midway. A stamp is expected where
 * the answer shows a text file or Word document as it is, and not for converted content, pictures
 * or refusals.
 */
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <png.h>

#include <cstring>

#include "agent/tools/files/read_tool.hpp"
#include "file_tools_fixture.hpp"
#include "support/office/office_package.hpp"
#include "support/office/pdf_file.hpp"

namespace kavra::agent::test_files {
namespace {

// Each line holds its own number, so a wrong offset shows up in the text: lines_of(3) is
// "l1\nl2\nl3\n".
std::string lines_of(int count)
{
    std::string out;
    for (int i = 1; i <= count; ++i)
        out += "l" + std::to_string(i) + "\n";
    return out;
}

// Builds the tool's answer for lines_of() content, both ends included: numbered(3, 4) is "
// 3\tl3\n     4\tl4\n". The number is right-aligned in six columns. The padding is an unsigned
// subtraction, so numbers must stay within six digits.
std::string numbered(int from, int to)
{
    std::string out;
    for (int i = from; i <= to; ++i) {
        std::string n = std::to_string(i);
        out += std::string(6 - n.size(), ' ') + n + "\tl" + n + "\n";
    }
    return out;
}

std::string gzip_of(const std::string& text)
{
    z_stream stream{};
    // Adding 16 to the window bits asks zlib for a gzip header and trailer; without it the output
    // would be a plain zlib stream.
    deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest possible output for this stream, so it must come after the
    // init. With that much room a single deflate call with Z_FINISH can finish the job, and no
    // loop is needed.
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // The buffer was sized for the worst case; the unused tail would otherwise follow the gzip
    // trailer as stray zero bytes.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string png_of(std::uint32_t width, std::uint32_t height)
{
    png_image image;
    // libpng's simplified interface needs the structure zeroed, its opaque pointer included, and
    // the version set before the first call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    // RGB takes three bytes a pixel, so 2560×1600 needs 12,288,000. The cast comes first so that
    // the product is computed in size_t and not in 32 bits.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i * 7);
    // The first call gets no buffer and only works out the size; the second writes into a string
    // of that size. The row stride of 0 means rows packed without gaps, as the vector holds them.
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
    out.resize(size);
    return out;
}

// The local file operations with a file that grows right after its size was checked: every
// stat extends the file it looked at to one byte past the read limit.
class GrowsAfterStat final : public ForwardingFiles {
public:
    using ForwardingFiles::ForwardingFiles;
    // The order is the point: the size is taken first and the file grown after it, so the caller
    // gets the old small size and passes its own check. Only a bound on the read itself can then
    // stop it.
    boost::asio::awaitable<FileResult<FileStat>> stat(std::filesystem::path path) const override
    {
        auto stat = co_await inner_->stat(path);
        // Growing by truncate writes no data, so passing the limit costs almost nothing. A failure
        // is reported with ADD_FAILURE because the ASSERT macros use a plain return, which a
        // coroutine does not allow.
        if (::truncate(path.c_str(), static_cast<off_t>(local_read_limit_bytes + 1)) != 0)
            ADD_FAILURE() << "could not grow " << path;
        co_return stat;
    }
};

class ReadToolTest : public FileToolsTest {
protected:
    // Takes the whole input, for calls that set offset and limit or name the file by "path";
    // read() below covers calls with a file name alone.
    ToolOutcome read_with(const Json& input) { return run(read_tool(context_, input)); }
    ToolOutcome read(const std::string& name) { return read_with(Json{{"file_path", name}}); }
};

TEST_F(ReadToolTest, TextFilesAsNumberedLines)
{
    struct Row {
        const char* name;
        std::string bytes;
        Json input;
        std::string text;
        Json meta;
    };
    // The rows fix the edges of line counting. "a\r\nb" is two lines, without the carriage return
    // and with a final line feed added; "\n" is one empty line; a lone byte-order mark counts as
    // empty, and an empty file has no "from" or "to". Past the end the last 20 lines are shown: of
    // 22 lines that is 3 to 22. In the last row 8,192 letters push the NUL just beyond the bytes
    // that decide whether a file is text, and the long line is cut to 2,000 characters.
    const Row rows[] = {
        {"CRLF lines", "a\r\nb", Json::object(), "     1\ta\n     2\tb\n",
         {{"path", ""}, {"lines", 2}, {"from", 1}, {"to", 2}, {"document", nullptr}}},
        {"empty file", "", Json::object(), "(файл пуст)", {{"path", ""}, {"lines", 0}}},
        {"only a line feed", "\n", Json::object(), "     1\t\n",
         {{"path", ""}, {"lines", 1}, {"from", 1}, {"to", 1}, {"document", nullptr}}},
        {"only a byte-order mark", "\xEF\xBB\xBF", Json::object(), "(файл пуст)", {{"path", ""}, {"lines", 0}}},
        {"2,500 lines", lines_of(2500), Json::object(),
         numbered(1, 2000) + "… показаны строки 1–2000 из 2500; дальше — Read с offset 2001\n",
         {{"path", ""}, {"lines", 2500}, {"from", 1}, {"to", 2000}, {"document", nullptr}}},
        {"offset and limit as strings", lines_of(10), {{"offset", " 3 "}, {"limit", "2"}},
         numbered(3, 4) + "… показаны строки 3–4 из 10; дальше — Read с offset 5\n",
         {{"path", ""}, {"lines", 10}, {"from", 3}, {"to", 4}, {"document", nullptr}}},
        {"offset 0 and limit 0 mean the defaults", lines_of(3), {{"offset", 0}, {"limit", 0}}, numbered(1, 3),
         {{"path", ""}, {"lines", 3}, {"from", 1}, {"to", 3}, {"document", nullptr}}},
        {"offset past the end", lines_of(5), {{"offset", 9}},
         "в файле 5 строк — строки 9 нет; последние строки файла:\n" + numbered(1, 5),
         {{"path", ""}, {"lines", 5}, {"from", 1}, {"to", 5}, {"document", nullptr}}},
        {"offset past the end of 22 lines shows the last 20", lines_of(22), {{"offset", 30}},
         "в файле 22 строки — строки 30 нет; последние строки файла:\n" + numbered(3, 22),
         {{"path", ""}, {"lines", 22}, {"from", 3}, {"to", 22}, {"document", nullptr}}},
        {"NUL at byte 8,193 after the mark stays in the text", "\xEF\xBB\xBF" + std::string(8192, 'a') + '\0',
         Json::object(), "     1\t" + std::string(2000, 'a') + "…\n",
         {{"path", ""}, {"lines", 1}, {"from", 1}, {"to", 1}, {"document", nullptr}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        put("f.txt", row.bytes);
        Json input = row.input;
        input["file_path"] = "f.txt";
        const ToolOutcome outcome = read_with(input);
        EXPECT_FALSE(outcome.is_error) << outcome.text;
        EXPECT_EQ(outcome.text, row.text);
        // The rows leave "path" empty because the temporary folder is known only at run time; it
        // is filled in here so that the whole object can be compared.
        Json meta = row.meta;
        meta["path"] = shown("f.txt");
        EXPECT_EQ(outcome.meta, meta);
        // A stamp is expected in every row, also for an empty file and for one shown only in part.
        EXPECT_TRUE(context_.stamps->contains(path("f.txt")));
    }
}

TEST_F(ReadToolTest, LongLinesFillTheByteBudget)
{
    // Lines of 2,500 characters exceed the 2,000 shown for one line, so both limits act here: each
    // line is cut first, and the cut lines are then counted against the budget.
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += std::string(2500, 'x') + "\n";
    put("wide.txt", text);
    const ToolOutcome outcome = read("wide.txt");
    // Each line is 6 + 1 + 2,000 characters + "…" (3 bytes) + "\n" = 2,011 bytes: 29 fit in 60,000.
    EXPECT_NE(outcome.text.find("… показаны строки 1–29 из 100; дальше — Read с offset 30\n"), std::string::npos);
    // A thirtieth line would bring the total to 60,330 bytes. The metadata must name the same last
    // line as the hint in the text.
    EXPECT_EQ(outcome.meta["to"], 29);
    // A first line larger than the budget is shown all the same.
    put("one.txt", std::string(70000, 'y'));
    EXPECT_EQ(read("one.txt").meta["to"], 1);
}

TEST_F(ReadToolTest, Refusals)
{
    std::filesystem::create_directories(path("dir"));
    put("README.md", "x");
    // The literal is split because "E" is a hex digit and would be taken into the \x7F escape. The
    // length of 10 is given because the bytes contain NULs, at which a plain C string would end.
    put("elf", std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10) + std::string(100, '\0'));
    // With 8,191 letters the NUL is byte 8,192 after the mark, the last one that counts. One more
    // letter makes it a text file, as the numbered-lines test shows, so the two cases hold the
    // limit from both sides.
    put("nul8192.txt", "\xEF\xBB\xBF" + std::string(8191, 'a') + '\0');
    put("zip.bin", std::string("PK\x03\x04", 4) + std::string(20, '\0'));
    put("report.pdf", "%PDF-1.4");
    put("w.docx", "plain words");
    {
        // 21 MiB without writing them: a sparse file.
        const int fd = ::open(path("big.log").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // 21 MiB is 22,020,096 bytes, above the 20 MB that the refusal names.
        ASSERT_EQ(::ftruncate(fd, 21 * 1024 * 1024), 0);
        ::close(fd);
    }
    struct Row {
        const char* name;
        Json input;
        std::string text;
    };
    const std::string project = project_.path().string();
    // The rows also settle how the input is taken: "path" works in place of "file_path", and a
    // blank value counts as missing. A missing file gets help according to what exists: similar
    // names when its folder is there, otherwise the nearest existing folder. Known binary kinds
    // are named in brackets, while the file with a single NUL gets the bare refusal.
    const Row rows[] = {
        {"no path", Json::object(), "не задано поле «path»"},
        {"blank file_path, blank path", {{"file_path", " "}, {"path", ""}}, "не задано поле «path»"},
        {"folder", {{"path", "dir"}}, shown("dir") + " — это папка; список файлов даёт Glob или команда ls"},
        {"too large", {{"file_path", "big.log"}},
         shown("big.log") + " больше 20 МБ — прочитайте нужную часть командой (head, tail, sed -n)"},
        {"similar name", {{"file_path", "Readme.md"}}, "файла нет: " + shown("Readme.md") + " — рядом есть похожие: README.md"},
        {"missing folders", {{"file_path", "no/such/f.txt"}},
         "файла нет: " + shown("no/such/f.txt") + " — папки " + project + "/no/such нет; ближайшая существующая — " + project},
        {"program", {{"file_path", "elf"}}, shown("elf") + " — не текстовый файл (программа — её не читают как текст)"},
        {"ZIP", {{"file_path", "zip.bin"}},
         shown("zip.bin") + " — не текстовый файл (архив ZIP: список файлов — unzip -l, один файл из него — unzip -p архив путь)"},
        {"NUL at byte 8,192 after the mark", {{"file_path", "nul8192.txt"}}, shown("nul8192.txt") + " — не текстовый файл"},
        {"damaged PDF", {{"file_path", "report.pdf"}}, shown("report.pdf") + ": PDF не читается: файл повреждён"},
        {"text named .docx", {{"file_path", "w.docx"}}, shown("w.docx") + ": файл повреждён или это не документ Office"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolOutcome outcome = read_with(row.input);
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, row.text);
    }
}

TEST_F(ReadToolTest, DocumentsAreReadAsNumberedText)
{
    using docs::test::build_package;
    put("report.docx", docs::test::word_package(docs::test::paragraph("Отчёт") + docs::test::paragraph("за год")));
    put("deck.pptx", build_package({{"ppt/slides/slide1.xml", "<p:sld><a:p><a:r><a:t>Слайд</a:t></a:r></a:p></p:sld>"}}));
    // "q Q" only saves and restores the graphics state. The page is valid but draws no text, which
    // is how a scanned page looks to the reader.
    put("scan.pdf", docs::test::pdf_of({"q Q"}));
    put("text.pdf", docs::test::pdf_of({docs::test::text_page({"Page text"})}));
    struct Row {
        const char* name;
        std::string file;
        std::string text;
        // Of these three formats only Word is stamped.
        bool stamped;
    };
    const Row rows[] = {
        {"Word", "report.docx", "     1\tОтчёт\n     2\tза год\n", true},
        {"PowerPoint", "deck.pptx", "     1\t--- Слайд 1 ---\n     2\tСлайд\n", false},
        {"PDF", "text.pdf", "     1\tPage text\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolOutcome outcome = read(row.file);
        ASSERT_FALSE(outcome.is_error) << outcome.text;
        EXPECT_EQ(outcome.text, row.text);
        // The metadata names the format by the extension without its dot: "report.docx" gives
        // "docx".
        EXPECT_EQ(outcome.meta.at("document"), std::string(row.file.substr(row.file.rfind('.') + 1)));
        EXPECT_EQ(context_.stamps->contains(path(row.file)), row.stamped);
    }
    // The PDF opens without trouble, yet having no text is an error and not an empty answer, so
    // the model learns why there is nothing to read.
    const ToolOutcome scan = read("scan.pdf");
    EXPECT_TRUE(scan.is_error);
    EXPECT_EQ(scan.text, shown("scan.pdf") + ": в PDF нет текста (похоже на скан — текст в картинках)");
    EXPECT_FALSE(context_.stamps->contains(path("scan.pdf")));
}

TEST_F(ReadToolTest, AFileThatGrowsAfterItsSizeCheckIsNotReadWhole)
{
    put("log.txt", "short\n");
    put("shot.png", png_of(4, 4));
    // The wrapper keeps the former operations as its inner ones, so the new object must be built
    // from context_.files before that field is replaced.
    context_.files = std::make_shared<GrowsAfterStat>(context_.files);
    struct Row {
        const char* name;
        std::string text;
    };
    // Both files pass the limit in the same way, but the advice differs by kind: a text can be
    // read in part by a command, a picture has to be made smaller.
    const Row rows[] = {
        {"log.txt", shown("log.txt") + " больше 20 МБ — прочитайте нужную часть командой (head, tail, sed -n)"},
        {"shot.png", shown("shot.png") + " больше 20 МБ — уменьшите картинку командой (на Mac: sips -Z 2000 файл)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolOutcome outcome = read(row.name);
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, row.text);
        EXPECT_FALSE(context_.stamps->contains(path(row.name)));
    }
}

TEST_F(ReadToolTest, TextWithNulBytesAndGzipTextCarryANoteAndNoStamp)
{
    // Each letter is followed by a zero byte, giving 600 bytes with 300 NULs, the count named in
    // the note. The first NUL is byte 2, well within the bytes checked for text, and still the
    // file is read: a NUL there does not alone lead to a refusal.
    std::string utf16;
    for (int i = 0; i < 300; ++i) {
        utf16 += static_cast<char>('a' + i % 26);
        utf16 += '\0';
    }
    put("utf16.txt", utf16);
    const ToolOutcome letters = read("utf16.txt");
    EXPECT_FALSE(letters.is_error) << letters.text;
    EXPECT_TRUE(letters.text.ends_with(
        "\n(в файле 300 нулевых байтов — пропущены: так бывает, когда в один файл пишут два процесса)\n"));
    // With the NULs dropped the letters join up, and after "z" the alphabet starts again, hence
    // the closing "abc".
    EXPECT_TRUE(letters.text.starts_with("     1\tabcdefghijklmnopqrstuvwxyzabc"));
    // What was shown is not what the file holds byte for byte, and so no stamp is left; the
    // unpacked gzip text below is treated alike.
    EXPECT_FALSE(context_.stamps->contains(path("utf16.txt")));

    put("notes.gz", gzip_of("hello\nworld\n"));
    const ToolOutcome inflated = read("notes.gz");
    EXPECT_EQ(inflated.text, "     1\thello\n     2\tworld\n"
                             "(файл сжат gzip — показан распакованный текст; Edit и Write его не меняют)\n");
    EXPECT_FALSE(context_.stamps->contains(path("notes.gz")));

    // gzip whose content is not text falls through to the binary refusal.
    put("blob.gz", gzip_of(std::string(50, '\0')));
    EXPECT_EQ(read("blob.gz").text,
              shown("blob.gz") + " — не текстовый файл (сжатый gzip, внутри не текст: распакуйте командой gunzip -c)");
}

TEST_F(ReadToolTest, Pictures)
{
    // The capital extension checks that pictures are recognised whatever its case. At 2560×1600
    // the picture is halved for the model, to 1280×800, while the metadata keeps the original
    // size.
    put("shot.PNG", png_of(2560, 1600));
    context_.can_show_pictures = true;
    const ToolOutcome shown_picture = read("shot.PNG");
    ASSERT_FALSE(shown_picture.is_error) << shown_picture.text;
    EXPECT_EQ(shown_picture.text, "Картинка shot.PNG 2560×1600 приложена ниже (модели — уменьшенной до 1280×800).");
    EXPECT_EQ(shown_picture.meta,
              Json({{"path", shown("shot.PNG")}, {"picture", true}, {"width", 2560}, {"height", 1600}}));
    ASSERT_TRUE(shown_picture.attachment);
    // The attachment is a JPEG copy, so it keeps the stem and changes the extension.
    EXPECT_EQ(shown_picture.attachment->name, "shot.jpg");
    EXPECT_EQ(shown_picture.attachment->mime, "image/jpeg");
    const std::string jpeg = kavra::test::read_file(shown_picture.attachment->path);
    ASSERT_GT(jpeg.size(), 4u);
    // These three bytes open a JPEG, so the content was really converted and not just renamed.
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
    // The copy goes into the attachments folder, so reading a picture adds nothing to the project.
    EXPECT_EQ(std::filesystem::path(shown_picture.attachment->path).parent_path(), attachments_.path());
    EXPECT_FALSE(context_.stamps->contains(path("shot.PNG")));

    put("small.png", png_of(40, 30));
    // A picture this small needs no reduction, and the remark about it is left out.
    EXPECT_EQ(read("small.png").text, "Картинка small.png 40×30 приложена ниже.");

    // A model without picture input still gets a useful answer: the size and what to do, with no
    // attachment and no error.
    context_.can_show_pictures = false;
    const ToolOutcome blind = read("shot.PNG");
    EXPECT_FALSE(blind.is_error);
    EXPECT_FALSE(blind.attachment);
    EXPECT_EQ(blind.text, "shot.PNG — картинка 2560×1600. Эта модель не видит изображения: чтобы посмотреть картинку, "
                          "выберите модель с картинками на входе.");

    // The extension alone sends this file down the picture road; its bytes are readable text, yet
    // it is not shown as text.
    put("bad.png", "junk bytes, not a picture");
    const ToolOutcome bad = read("bad.png");
    EXPECT_TRUE(bad.is_error);
    EXPECT_EQ(bad.text, "bad.png — картинка не открылась: Read показывает PNG и JPEG; другой формат переведите командой "
                        "(на Mac: sips -s format png «bad.png» --out копия.png)");
    // A missing picture gets the same answer as any missing file, not the one for a picture that
    // fails to open.
    EXPECT_EQ(read("gone.jpg").text, "файла нет: " + shown("gone.jpg"));
}

}  // namespace
}  // namespace kavra::agent::test_files
