/*
 * Drives the fs_read command on real files and checks the JSON view it answers with. Each test
 * writes files at or just past a limit, reads them, and looks at which of text, image, pdf or
 * document the view carries, or whether it says binary or tooBig instead. A view with null text is
 * binary or too big, and the two helpers below tell these cases apart. The documents test also
 * swaps the agent's services halfway, so its order of steps matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "agent/agent.hpp"
#include "files_fixture.hpp"
#include "support/agent/fake_services.hpp"

namespace kavra::test {
namespace {

class FileViewer : public FilesPanelTest {
protected:
    Json read(const std::filesystem::path& path) { return ok("fs_read", {{"path", path.string()}}); }

    // The file was looked at and refused as text: binary is set while tooBig stays false, so a
    // size refusal can't pass for this case.
    static void expect_not_text(const Json& view)
    {
        EXPECT_TRUE(view.at("text").is_null());
        EXPECT_EQ(view.at("binary"), true);
        EXPECT_EQ(view.at("tooBig"), false);
        EXPECT_TRUE(view.at("image").is_null());
    }
    // The reported size must still be the real one, although no content comes back.
    static void expect_too_big(const Json& view, std::uint64_t size)
    {
        EXPECT_TRUE(view.at("text").is_null());
        EXPECT_EQ(view.at("binary"), false);
        EXPECT_EQ(view.at("tooBig"), true);
        EXPECT_EQ(view.at("size"), size);
    }
};

TEST_F(FileViewer, TextUpToItsLimit)
{
    // The text limit is 256 KiB: 262144 bytes still come back whole, and 262145 give no text at
    // all rather than a shortened one.
    auto at_limit = read(put("a.txt", std::string(262144, 'a')));
    EXPECT_EQ(at_limit.at("text").get<std::string>().size(), 262144u);
    EXPECT_EQ(at_limit.at("tooBig"), false);
    expect_too_big(read(put("b.txt", std::string(262145, 'a'))), 262145);

    // The byte order mark counts in size (3 + 2 = 5) but is gone from the text. Comparing the raw
    // answer also fixes the order of the keys.
    auto outcome = app_.invoke("fs_read", {{"path", put("c.txt", "\xEF\xBB\xBFhi").string()}});
    ASSERT_TRUE(outcome.text);
    EXPECT_EQ(*outcome.text, "{\"path\":" + Json((root() / "c.txt").string()).dump()
                                 + ",\"size\":5,\"text\":\"hi\",\"binary\":false,\"tooBig\":false,\"image\":null}");
    EXPECT_EQ(read(put("empty.txt", "")).at("text"), "");
}

TEST_F(FileViewer, InvalidSequencesUpToOneInFiftyStillText)
{
    // 0xFF can't occur in UTF-8, and the gap of 40 keeps each one a separate invalid sequence.
    // With 21 of them the last sits at byte 800, inside the 1000.
    auto with_invalid = [](int count) {
        std::string bytes(1000, 'a');
        for (int i = 0; i < count; ++i)
            bytes[static_cast<std::size_t>(i) * 40] = '\xFF';
        return bytes;
    };
    // 20 in 1000 is exactly one in fifty and passes; one more makes the file binary. EF BF BD
    // below is U+FFFD, put in place of invalid bytes.
    auto twenty = read(put("20.txt", with_invalid(20)));
    ASSERT_TRUE(twenty.at("text").is_string());
    EXPECT_NE(twenty.at("text").get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
    expect_not_text(read(put("21.txt", with_invalid(21))));
    // The length is given because the literal would otherwise end at its NUL. A single NUL makes
    // the file binary, with no share allowed.
    expect_not_text(read(put("zero.txt", std::string("ab\0cd", 5))));
}

TEST_F(FileViewer, PicturesUpToTenMebibytes)
{
    // 10 * 1024 * 1024 bytes, far past the text limit, so pictures have a limit of their own.
    // "ppp" is "cHBw" in base64.
    auto picture = read(put("p.png", std::string(10485760, 'p')));
    EXPECT_EQ(picture.at("binary"), true);
    EXPECT_EQ(picture.at("tooBig"), false);
    const std::string image = picture.at("image").get<std::string>();
    EXPECT_TRUE(image.starts_with("data:image/png;base64,cHBw")) << image.substr(0, 40);
    expect_too_big(read(put("q.png", std::string(10485761, 'p'))), 10485761);
    // The extension is matched whatever its case, and an SVG counts as a picture although its
    // bytes are plain text.
    EXPECT_TRUE(read(put("small.SVG", "<svg/>")).at("image").get<std::string>().starts_with("data:image/svg+xml;base64,"));
}

TEST_F(FileViewer, PdfOnlyWithItsMagic)
{
    // 30 MiB, three times the picture limit. The replace keeps the length, and the first six
    // bytes, "%PDF- ", encode to "JVBERi0g".
    std::string pdf(31457280, ' ');
    pdf.replace(0, 5, "%PDF-");
    auto view = read(put("a.PDF", pdf));
    ASSERT_TRUE(view.contains("pdf"));
    EXPECT_TRUE(view.at("pdf").get<std::string>().starts_with("JVBERi0g"));
    EXPECT_EQ(view.at("binary"), true);

    // Without the magic the extension counts for nothing: the pdf key is absent, not null, and the
    // bytes are judged as text.
    auto fake = read(put("b.pdf", std::string(1000, 'z')));
    EXPECT_FALSE(fake.contains("pdf"));
    EXPECT_EQ(fake.at("text"), std::string(1000, 'z'));
}

TEST_F(FileViewer, DocumentsGoThroughTheDocumentsService)
{
    std::string zeros(100 * 1024, '\0');
    put("ok.docx", zeros);
    put("bad.docx", zeros);
    // Zeros are no Office package: the program's own service refuses them and the text rule decides.
    expect_not_text(read(root() / "ok.docx"));

    // From here the fake decides by file name, so two files with the same bytes can end
    // differently.
    FakeAgentServices fakes;
    fakes.documents->extract = [](const std::filesystem::path& path,
                                  const std::string&) -> Result<std::optional<std::string>> {
        if (path.filename() == "ok.docx")
            return std::optional<std::string>("Отчёт за год");
        return Error("документ повреждён");
    };
    app_.app().state<agent::Agent>().set_services(fakes.make());
    // The size is that of the file on disk, 100 * 1024 = 102400, not of the extracted text.
    auto outcome = app_.invoke("fs_read", {{"path", (root() / "ok.docx").string()}});
    ASSERT_TRUE(outcome.text) << outcome.error.value_or("");
    EXPECT_EQ(*outcome.text, "{\"path\":" + Json((root() / "ok.docx").string()).dump()
                                 + ",\"size\":102400,\"text\":\"Отчёт за год\",\"binary\":false,\"tooBig\":false,"
                                   "\"image\":null,\"document\":\"docx\"}");
    // A failed extraction doesn't fail the call: the view falls back to the rule for plain bytes,
    // and the zeros make it binary.
    expect_not_text(read(root() / "bad.docx"));
}

TEST_F(FileViewer, FoldersFailAndSpecialFilesAreNeverRead)
{
    auto sub = folder("sub");
    EXPECT_EQ(failure("fs_read", {{"path", sub.string()}}), sub.string() + " — папка");
    auto missing = (root() / "missing.txt").string();
    EXPECT_EQ(failure("fs_read", {{"path", missing}}), "не удалось открыть " + missing + ": нет такого файла или папки");

    auto fifo = root() / "pipe";
    // Opening a pipe with no writer blocks, and /dev/zero never ends, so a viewer that tried to
    // read either would hang here instead of answering.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    expect_not_text(read(fifo));
    expect_not_text(read("/dev/zero"));
}

}  // namespace
}  // namespace kavra::test
