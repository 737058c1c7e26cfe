#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include "docs/extract_document_text.hpp"
#include "docs/office_text.hpp"
#include "docs/office_zip.hpp"
#include "support/office/office_package.hpp"

namespace kavra::docs::test {
namespace {

const std::string not_office = "файл повреждён или это не документ Office";
const std::string too_large = "документ слишком велик в распакованном виде (больше 256 МБ)";

std::string ratio_text(const std::string& name)
{
    return "часть " + name + " сжата подозрительно сильно (больше чем в 200 раз) — документ не читается";
}

// The refusal of a Word package, or its text marked as such.
std::string read_docx_error(const std::string& bytes)
{
    auto text = word_text(bytes);
    return text ? "text: " + *text : text.error().message;
}

TEST(OfficeZip, NamesInStoredOrderAndExactLookup)
{
    // 0x84 is "ä" in code page 437; the name has no UTF-8 flag since it is not UTF-8.
    std::string bytes = build_package({{"b.xml", "B"}, {"a\x84.xml", "A"}, {"docs/Ü.xml", "U"}, {"word/documenx.xml", "second"},
                                       {"word/document.xml", "first"}});
    auto zip = OfficeZip::open(bytes);
    ASSERT_TRUE(zip) << zip.error().message;
    EXPECT_EQ(zip->entry_names(),
              (std::vector<std::string>{"b.xml", "aä.xml", "docs/Ü.xml", "word/documenx.xml", "word/document.xml"}));
    EXPECT_EQ(zip->read_part("aä.xml").value(), "A");
    EXPECT_EQ(zip->read_part("docs/Ü.xml").value(), "U");
    EXPECT_EQ(zip->read_part("B.xml").value(), std::nullopt);
    EXPECT_EQ(zip->read_part("b.xml").value(), "B");

    // Two entries of one name: the name of the earlier one is rewritten to the later one's.
    for (std::size_t at = bytes.find("word/documenx.xml"); at != std::string::npos;
         at = bytes.find("word/documenx.xml", at + 1))
        bytes[at + 12] = 't';
    auto twice = OfficeZip::open(bytes);
    ASSERT_TRUE(twice) << twice.error().message;
    EXPECT_EQ(twice->read_part("word/document.xml").value(), "second");
}

TEST(OfficeZip, UnreadablePartsAreNone)
{
    const std::string bytes = build_package({{"locked.xml", "secret", false, "pw"},
                                             {"latin1.xml", "caf\xE9"},
                                             {"damaged.xml", std::string(4000, 'x')}});
    std::string damaged = bytes;
    // Flip a byte of the last entry's compressed data: inflating fails or its CRC does not match.
    const auto locals = records(damaged, "PK\x03\x04");
    ASSERT_EQ(locals.size(), 3u);
    const std::size_t data_at = locals[2] + 30 + std::string("damaged.xml").size();
    damaged[data_at + 2] = static_cast<char>(damaged[data_at + 2] ^ 0x55);
    auto zip = OfficeZip::open(damaged);
    ASSERT_TRUE(zip) << zip.error().message;
    for (const char* name : {"locked.xml", "latin1.xml", "damaged.xml", "missing.xml"}) {
        SCOPED_TRACE(name);
        auto part = zip->read_part(name);
        ASSERT_TRUE(part) << part.error().message;
        EXPECT_EQ(*part, std::nullopt);
    }
}

TEST(OfficeZip, BudgetsRefuseBombs)
{
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 19'999; ++i)
        many.push_back({"p" + std::to_string(i), ""});
    many.push_back({"word/document.xml", word_document(paragraph("x"))});
    EXPECT_EQ(read_docx_error(stored_package(many)), "text: x");
    many.push_back({"one-too-many", ""});
    EXPECT_EQ(read_docx_error(stored_package(many)), "в документе слишком много частей (больше 20 000)");

    const std::string spaces = word_document("") + std::string(2 << 20, ' ');
    EXPECT_EQ(read_docx_error(build_package({{"word/document.xml", spaces}})), ratio_text("word/document.xml"));

    // A header that claims 10 bytes over a part that inflates to 5 MiB: the real count decides.
    std::string lying = build_package({{"word/document.xml", word_document("") + std::string(5 << 20, ' ')}});
    declare_size(lying, 10);
    auto zip = OfficeZip::open(lying);
    ASSERT_TRUE(zip) << zip.error().message;
    auto part = zip->read_part("word/document.xml");
    if (part) {
        EXPECT_EQ(*part, std::nullopt);
    } else {
        EXPECT_EQ(part.error().message, ratio_text("word/document.xml"));
    }
}

TEST(OfficeZip, TheTotalBudgetCountsEveryPartRead)
{
    // Slides of numbered markup without text, about tenfold compressible; a small budget stands
    // in for the real one, which the same count guards.
    std::string markup;
    for (int i = 0; markup.size() < 100'000; ++i)
        markup += "<a:p><a:r><a:rPr id=\"" + std::to_string(i * 7919 % 100'003) + "\"/></a:r></a:p>";
    std::vector<PackageEntry> slides;
    for (int i = 1; i <= 30; ++i)
        slides.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml", "<p:sld>" + markup + "</p:sld>"});
    const std::string bytes = build_package(slides);
    ZipBudget budget;
    budget.total_bytes = 1'000'000;
    auto text = presentation_text(bytes, budget);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, too_large);
    EXPECT_TRUE(presentation_text(bytes));
}

TEST(OfficeZip, APartIsCutAndACutCharacterGivesNone)
{
    ZipBudget budget;
    budget.part_cut_bytes = 1000;
    const std::string ascii(1500, 'a');
    std::string cyrillic;
    while (cyrillic.size() < 1500)
        cyrillic += "я";  // two bytes: the cut at 1000 falls between characters
    std::string split = "x" + cyrillic;  // now the cut splits one
    const std::string bytes =
        build_package({{"ascii", ascii, true}, {"cyrillic", cyrillic, true}, {"split", split, true}});
    auto zip = OfficeZip::open(bytes, budget);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->read_part("ascii").value(), std::string(1000, 'a'));
    EXPECT_EQ(zip->read_part("cyrillic").value()->size(), 1000u);
    EXPECT_EQ(zip->read_part("split").value(), std::nullopt);
}

TEST(OfficeZip, AStoredPartOfAHundredMebibytesGivesItsFirstSixtyFour)
{
    const std::string bytes = stored_package({{"big.xml", std::string(100u << 20, 'a')}});
    auto zip = OfficeZip::open(bytes);
    ASSERT_TRUE(zip) << zip.error().message;
    auto part = zip->read_part("big.xml");
    ASSERT_TRUE(part && *part);
    EXPECT_EQ((*part)->size(), 64u << 20);
}

TEST(OfficeZip, DamagedRecordsNeverReadOutOfBounds)
{
    const std::string good = word_package(paragraph("text"));
    struct Row {
        const char* name;
        std::string bytes;
    };
    std::vector<Row> rows;
    {
        // The central directory's offset in the end record points past the end.
        std::string bytes = good;
        const std::size_t end = records(bytes, "PK\x05\x06").back();
        put_u32(bytes, end + 16, 0x7FFFFFF0);
        rows.push_back({"directory offset past the end", bytes});
    }
    {
        // Entry count far above what the directory holds.
        std::string bytes = good;
        const std::size_t end = records(bytes, "PK\x05\x06").back();
        bytes[end + 8] = '\xFF';
        bytes[end + 9] = '\x7F';
        bytes[end + 10] = '\xFF';
        bytes[end + 11] = '\x7F';
        rows.push_back({"entry count", bytes});
    }
    {
        // A local header offset past the end.
        std::string bytes = good;
        for (std::size_t at : records(bytes, "PK\x01\x02"))
            put_u32(bytes, at + 42, 0x7FFFFFF0);
        rows.push_back({"local header offset past the end", bytes});
    }
    {
        // Zip64 markers with no zip64 records behind them.
        std::string bytes = good;
        const std::size_t end = records(bytes, "PK\x05\x06").back();
        put_u32(bytes, end + 8, 0xFFFFFFFF);
        put_u32(bytes, end + 16, 0xFFFFFFFF);
        rows.push_back({"zip64 count without records", bytes});
    }
    {
        std::string bytes = good;
        declare_size(bytes, 0xFFFFFFF0);
        rows.push_back({"a declared size of 4 GiB over a few bytes", bytes});
    }
    rows.push_back({"cut short", good.substr(0, good.size() - 30)});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto text = extract_document_text("/d/a.docx", row.bytes, DocumentReading{});
        ASSERT_FALSE(text && *text && !(*text)->empty() && **text != "text");
        if (!text) {
            const std::string& message = text.error().message;
            EXPECT_TRUE(message == "/d/a.docx: " + not_office || message == "/d/a.docx: в файле нет текста документа Word"
                        || message == "/d/a.docx: " + ratio_text("word/document.xml"))
                << message;
        }
    }
}

}  // namespace
}  // namespace kavra::docs::test
