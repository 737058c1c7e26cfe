/*
 * Checks the steps that an Office edit is built from: reading a part whole, applying edits to its
 * XML by offset, checking that the result still parses, and writing the package back with some
 * parts replaced or removed. The rewriting tests build archives with libzip whose entries differ
 * in method, time, attributes and extra fields. They then compare the facts of each entry before
 * and after. The remaining tests feed small strings to one function at a time.
 */
#include <gtest/gtest.h>

#include <zip.h>

#include <string>
#include <vector>

#include "docs/edit/package.hpp"
#include "support/office/office_package.hpp"
#include "support/office/zip_entries.hpp"

namespace kavra::docs::test {
namespace {

const std::string rewrite_not_office_text = "файл повреждён или это не документ Office";

// A zero mtime, zero attributes or an empty extra means the setting is not made, and the entry
// keeps what libzip gives it by default.
struct RewriteDetailedEntry {
    std::string name;
    std::string data;
    bool stored = false;
    std::time_t mtime = 0;
    // The Unix mode sits in the upper 16 bits, so callers pass values such as 0100644u << 16.
    std::uint32_t attributes = 0;
    std::string extra;  // one extra field 0xCAFE, local and central
};

// A package whose entries carry their own times, Unix attributes and extra fields.
std::string rewrite_detailed_package(const std::vector<RewriteDetailedEntry>& entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close gives up the archive's reference to the buffer. The extra reference taken here
    // keeps the written bytes alive until they are read below; the final zip_source_free releases
    // it.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const RewriteDetailedEntry& entry : entries) {
        // With the last argument 0, libzip neither copies nor frees the data. It is read only when
        // the archive is closed, so the entries have to outlive zip_close.
        zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        const zip_int64_t added = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(added, 0);
        const auto index = static_cast<zip_uint64_t>(added);
        zip_set_file_compression(archive, index, entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9);
        if (entry.mtime) {
            EXPECT_EQ(zip_file_set_mtime(archive, index, entry.mtime, 0), 0);
        }
        if (entry.attributes) {
            EXPECT_EQ(zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, entry.attributes), 0);
        }
        if (!entry.extra.empty()) {
            EXPECT_EQ(zip_file_extra_field_set(archive, index, 0xCAFE, ZIP_EXTRA_FIELD_NEW,
                                               reinterpret_cast<const zip_uint8_t*>(entry.extra.data()),
                                               static_cast<zip_uint16_t>(entry.extra.size()), ZIP_FL_LOCAL | ZIP_FL_CENTRAL),
                      0)
                << zip_strerror(archive);
        }
    }
    // Nothing is compressed or written until this call, so the size and the bytes can be read only
    // after it.
    EXPECT_EQ(zip_close(archive), 0);
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_source_stat(buffer, &stat);
    zip_source_open(buffer);
    std::string bytes(stat.size, '\0');
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    return bytes;
}

// ZIP entries store local time, so building the expected value from local time as well makes the
// tests independent of the machine's time zone. The tm fields count years from 1900 and months
// from 0: March 2021 becomes 121 and 2. A tm_isdst of -1 lets mktime work out daylight saving.
std::time_t rewrite_local_time(int year, int month, int day, int hour, int minute)
{
    std::tm when{};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_isdst = -1;
    return std::mktime(&when);
}

std::string rewrite_sample_package()
{
    // The entries differ on purpose, so that a value taken from the wrong entry or reset to a
    // default shows up. Both stored and deflated entries occur, one has no extra field, and the
    // last has neither attributes nor an extra field. Times are whole minutes because the DOS
    // format counts seconds in steps of two.
    return rewrite_detailed_package({
        {"[Content_Types].xml", "<Types>" + std::string(300, ' ') + "</Types>", false, rewrite_local_time(2019, 5, 4, 10, 20),
         0100644u << 16, "ct"},
        {"word/document.xml", word_document(paragraph("old text") + std::string(500, ' ')), false,
         rewrite_local_time(2021, 3, 14, 15, 9), 0100600u << 16, "doc"},
        {"word/media/image.png", std::string(200, '\x89'), true, rewrite_local_time(2001, 1, 1, 0, 0), 0100444u << 16, ""},
        {"word/styles.xml", "<styles>" + std::string(400, 's') + "</styles>", true, rewrite_local_time(2022, 12, 31, 23, 58),
         0100644u << 16, "st"},
        {"xl/calcChain.xml", "<calcChain/>", false, rewrite_local_time(2020, 2, 2, 2, 2), 0, ""},
    });
}

std::vector<std::string> rewrite_entry_names(const std::vector<ZipEntryFacts>& entries)
{
    std::vector<std::string> names;
    for (const ZipEntryFacts& facts : entries)
        names.push_back(facts.name);
    return names;
}

TEST(RewriteZip, NothingChangedKeepsEveryEntryInOrder)
{
    const std::string source = rewrite_sample_package();
    // A replacement for a part that is not in the package adds nothing, and removing an absent
    // name is no error. WORD/DOCUMENT.XML shows that names are matched with their case: the real
    // word/document.xml stays.
    for (const auto& [label, replaced, removed] :
         std::vector<std::tuple<std::string, ReplacedParts, std::vector<std::string>>>{
             {"nothing asked", {}, {}},
             {"absent names", {{"word/missing.xml", "<x/>"}}, {"xl/absent.xml", "WORD/DOCUMENT.XML"}},
         }) {
        SCOPED_TRACE(label);
        auto rewritten = rewrite_zip(source, replaced, removed);
        ASSERT_TRUE(rewritten) << rewritten.error().message;
        EXPECT_EQ(zip_entry_facts(*rewritten), zip_entry_facts(source));
    }
}

TEST(RewriteZip, ReplacedPartsKeepMethodTimeAttributesAndTheRestIsRaw)
{
    const std::string source = rewrite_sample_package();
    const auto before = zip_entry_facts(source);
    const std::string new_document = word_document(paragraph("new text"));
    const std::string new_styles = "<styles>changed</styles>";
    auto rewritten = rewrite_zip(source, {{"word/document.xml", new_document}, {"word/styles.xml", new_styles}},
                                 {"xl/calcChain.xml"});
    ASSERT_TRUE(rewritten) << rewritten.error().message;
    const auto after = zip_entry_facts(*rewritten);
    EXPECT_EQ(rewrite_entry_names(after), (std::vector<std::string>{"[Content_Types].xml", "word/document.xml",
                                                         "word/media/image.png", "word/styles.xml"}));

    // Entries that were not asked for are compared in all the facts that were read, not just in
    // their text.
    for (const char* untouched : {"[Content_Types].xml", "word/media/image.png"}) {
        SCOPED_TRACE(untouched);
        EXPECT_EQ(*find_entry(after, untouched), *find_entry(before, untouched));
    }
    // For replaced parts the content changes, so just the properties that must survive are
    // compared. One of the two parts is deflated and the other stored, which covers both methods.
    for (const auto& [name, text] : {std::pair{"word/document.xml", new_document}, std::pair{"word/styles.xml", new_styles}}) {
        SCOPED_TRACE(name);
        const ZipEntryFacts& old_entry = *find_entry(before, name);
        const ZipEntryFacts& new_entry = *find_entry(after, name);
        EXPECT_EQ(zip_entry_text(*rewritten, name), text);
        EXPECT_EQ(new_entry.method, old_entry.method);
        EXPECT_EQ(new_entry.mtime, old_entry.mtime);
        EXPECT_EQ(new_entry.attributes, old_entry.attributes);
        EXPECT_EQ(new_entry.made_by, old_entry.made_by);
        EXPECT_EQ(new_entry.local_extra, old_entry.local_extra);
        EXPECT_EQ(new_entry.central_extra, old_entry.central_extra);
    }
    // Equality with the old entry would also hold if the sample had used one method throughout;
    // these two lines make sure that both were really in play.
    EXPECT_EQ(find_entry(after, "word/styles.xml")->method, ZIP_CM_STORE);
    EXPECT_EQ(find_entry(after, "word/document.xml")->method, ZIP_CM_DEFLATE);
    // The caller's bytes are left as they were.
    EXPECT_EQ(source, rewrite_sample_package());
}

TEST(RewriteZip, TimeBeforeNineteenEightyBecomesItsStart)
{
    // A zeroed DOS date and time: libzip reads it as a day of November 1979.
    std::string source = build_package({{"word/document.xml", "<a/>"}, {"other.xml", "<b/>"}});
    // Time and date are two neighbouring 16-bit fields, at offset 10 in a local header and at
    // offset 12 in a central one. One 32-bit zero clears both, and both copies are cleared so that
    // they agree.
    for (std::size_t at : records(source, "PK\x03\x04"))
        put_u32(source, at + 10, 0);
    for (std::size_t at : records(source, "PK\x01\x02"))
        put_u32(source, at + 12, 0);
    auto rewritten = rewrite_zip(source, {{"word/document.xml", "<a>x</a>"}}, {});
    ASSERT_TRUE(rewritten) << rewritten.error().message;
    const auto after = zip_entry_facts(*rewritten);
    // The DOS format cannot express a date before 1980, so the replaced entry gets the earliest
    // time it can hold.
    EXPECT_EQ(find_entry(after, "word/document.xml")->mtime, rewrite_local_time(1980, 1, 1, 0, 0));
    EXPECT_EQ(zip_entry_text(*rewritten, "word/document.xml"), "<a>x</a>");
}

TEST(RewriteZip, RefusesWhatIsNoPackage)
{
    // The second input starts with the signature of a local header, so looking at the first bytes
    // alone would not be enough to refuse it.
    for (const std::string& bytes : {std::string("plain text, not a ZIP archive"), std::string("PK\x03\x04 cut short")}) {
        SCOPED_TRACE(bytes);
        auto rewritten = rewrite_zip(bytes, {}, {});
        ASSERT_FALSE(rewritten);
        EXPECT_EQ(rewritten.error().message, rewrite_not_office_text);
    }
}

TEST(ApplyXmlEdits, BackToFrontWithInsertionBeforeReplacement)
{
    // Offsets are half-open and refer to the unedited part: <c>1</c> covers 3 to 11, <c>2</c>
    // covers 11 to 19, and </r> starts at 19. An edit with equal ends inserts, and one with empty
    // text deletes. At offset 11 the inserted cell has to come out ahead of the replacement,
    // giving new, two, end.
    const std::string part = "<r><c>1</c><c>2</c></r>";
    // Given in no particular order: the insertion and the replacement share the start of <c>2.
    const std::vector<XmlEdit> edits = {
        {11, 19, "<c>two</c>"},
        {3, 11, ""},
        {11, 11, "<c>new</c>"},
        {19, 19, "<c>end</c>"},
    };
    EXPECT_EQ(apply_xml_edits(part, edits), "<r><c>new</c><c>two</c><c>end</c></r>");
    EXPECT_EQ(apply_xml_edits(part, {}), part);
}

TEST(CheckEditedXml, SoundOrTheReaderFault)
{
    struct Case {
        const char* name;
        std::string xml;
        std::optional<std::string> error;
    };
    // No value means the XML is sound. The parser's own message is put in brackets when it reports
    // a fault; elements merely left open at the end give the text without brackets. In the last
    // row the root is already closed by <a/>, so the cut tag counts as junk after it. &nbsp; is
    // unknown because XML itself predefines only five entities.
    const std::vector<Case> cases = {
        {"closed element with an empty one", "<a><b/></a>", std::nullopt},
        {"declaration and comment", "<?xml version=\"1.0\"?><!-- c --><a>t&amp;</a>", std::nullopt},
        {"wrong end tag", "<a></b>", "правка испортила разметку документа (mismatched tag) — документ не изменён"},
        {"element left open", "<a>", "правка испортила разметку документа — документ не изменён"},
        {"two left open", "<a><b>text", "правка испортила разметку документа — документ не изменён"},
        {"unknown entity", "<a>&nbsp;</a>",
         "правка испортила разметку документа (undefined entity) — документ не изменён"},
        {"nothing at all", "", "правка испортила разметку документа (no element found) — документ не изменён"},
        {"a tag cut short", "<a/><b", "правка испортила разметку документа (junk after document element) — документ не изменён"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(check_edited_xml(row.xml), row.error);
    }
}

TEST(ReadPartForEdit, WholeOrRefusedPastTheCut)
{
    const std::string bytes = build_package({{"fits.xml", std::string(10, 'a')},
                                             {"long.xml", std::string(11, 'b')},
                                             {"stored.xml", std::string(11, 'c'), true}});
    ZipBudget budget;
    // The limit is inclusive: 10 bytes are read whole and 11 are refused. The wording of the
    // refusal speaks of 64 МБ even with this lowered limit.
    budget.part_cut_bytes = 10;
    auto zip = OfficeZip::open(bytes, budget);
    ASSERT_TRUE(zip) << zip.error().message;
    auto fits = read_part_for_edit(*zip, "fits.xml");
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(*fits, std::string(10, 'a'));
    auto missing = read_part_for_edit(*zip, "missing.xml");
    // A missing part is a success that holds no value, so callers have to check twice: first for
    // an error, then for the part.
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
    // A deflated and a stored entry are both tried, since the limit must not depend on how the
    // part is packed.
    for (const char* name : {"long.xml", "stored.xml"}) {
        SCOPED_TRACE(name);
        auto cut = read_part_for_edit(*zip, name);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().message, std::string(name) + ": часть документа больше 64 МБ — правка не поддерживается");
    }
}

}  // namespace
}  // namespace kavra::docs::test
