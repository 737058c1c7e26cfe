/*
 * Checks text replacement in Word documents, from the run level up to the common entry point for
 * Office edits. replace_docx_text looks for the old text within single paragraphs of
 * word/document.xml, even where formatting splits it over several runs, and rewrites only the runs
 * it touches. The tables compare the resulting body or the exact refusal. Later tests look at the
 * paragraphs, matches and run markup underneath, and at the readable text that
 * edit_office_document reports from before and after the change.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docs/edit/edit_office_document.hpp"
#include "docs/edit/word_replace.hpp"
#include "support/office/office_package.hpp"
#include "support/office/zip_entries.hpp"

namespace kavra::docs::test {
namespace {

// Given when the old text would match only across a paragraph or cell border, so that the user
// learns why text visible in the reading cannot be replaced in one go.
const std::string word_several_paragraphs_text =
    "old_string не найден: он захватывает несколько абзацев или ячеек таблицы — меняйте текст по одному абзацу (ячейке)";
const std::string word_not_found_text =
    "old_string не найден в документе — сверьте текст с тем, что показал Read (замена — в пределах одного абзаца)";

// One word split over two differently formatted runs: a search within single <w:t> elements would
// not find "Hello" here.
const std::string word_bold_hel_italic_lo =
    "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Hel</w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t>lo</w:t></w:r></w:p>";

// The body of word/document.xml (between <w:body> and </w:body>) after the replacement, or the
// refusal's text marked as such.
std::string word_replaced_body(const std::string& body, const std::string& old_string, const std::string& new_string,
                          bool replace_all)
{
    auto edited = replace_docx_text(word_package(body), old_string, new_string, replace_all);
    if (!edited)
        return "error: " + edited.error().message;
    const std::string xml = zip_entry_text(*edited, "word/document.xml");
    // The first opening tag and the last closing tag bound the body. The 8 below is the length of
    // <w:body>; without the check for npos, the subtraction would work on meaningless positions.
    const std::size_t open = xml.find("<w:body>");
    const std::size_t close = xml.rfind("</w:body>");
    if (open == std::string::npos || close == std::string::npos)
        return "no body: " + xml;
    return xml.substr(open + 8, close - open - 8);
}

TEST(WordReplace, RunsKeepTheirFormatting)
{
    struct Row {
        const char* name;
        std::string body;
        std::string old_string;
        std::string new_string;
        bool all;
        // Holds either the body after the edit or "error: " followed by the refusal, the two forms
        // that word_replaced_body returns for a document with a body.
        std::string result;
    };
    // The new text goes into the run where the occurrence starts and takes on its formatting.
    // Later runs lose only the covered characters and stay in place with their properties, even
    // when empty: replacing "Hell" by "J" leaves a bold "J" and an italic "o". A rewritten run
    // gets xml:space="preserve" so that blanks at its edges survive. Occurrences are counted over
    // the whole document, so "x x" and "x" make three, and without replace_all more than one is
    // refused.
    const Row rows[] = {
        {"split over a bold and an italic run", word_bold_hel_italic_lo, "Hello", "Hi", false,
         "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Hi</w:t></w:r>"
         "<w:r><w:rPr><w:i/></w:rPr></w:r></w:p>"},
        {"the rest of a run after the occurrence stays", word_bold_hel_italic_lo, "Hell", "J", false,
         "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">J</w:t></w:r>"
         "<w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\">o</w:t></w:r></w:p>"},
        {"two occurrences in one run", paragraph("a-b-a"), "a", "xy", true,
         "<w:p><w:r><w:t xml:space=\"preserve\">xy-b-xy</w:t></w:r></w:p>"},
        {"three in two paragraphs", paragraph("x x") + paragraph("x"), "x", "y", false,
         "error: old_string встречается 3 раз — добавьте окружающий текст, чтобы вхождение было одно, или "
         "replace_all: true"},
        {"three in two paragraphs, all", paragraph("x x") + paragraph("x"), "x", "y", true,
         "<w:p><w:r><w:t xml:space=\"preserve\">y y</w:t></w:r></w:p><w:p><w:r><w:t xml:space=\"preserve\">y</w:t></w:r></w:p>"},
        {"a tab covered", "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r></w:p>", "a\tb", "c", false,
         "<w:p><w:r><w:t xml:space=\"preserve\">c</w:t></w:r></w:p>"},
        {"a line break in the new text", paragraph("one"), "one", "x\r\ny", false,
         "<w:p><w:r><w:t xml:space=\"preserve\">x</w:t><w:br/><w:t xml:space=\"preserve\">y</w:t></w:r></w:p>"},
        {"an entity matched plain and escaped again", paragraph("A&amp;B"), "A&B", "A&C", false,
         "<w:p><w:r><w:t xml:space=\"preserve\">A&amp;C</w:t></w:r></w:p>"},
        {"an empty new text leaves the runs", word_bold_hel_italic_lo, "Hello", "", false,
         "<w:p><w:r><w:rPr><w:b/></w:rPr></w:r><w:r><w:rPr><w:i/></w:rPr></w:r></w:p>"},
        {"across paragraphs", paragraph("a") + paragraph("b"), "a\nb", "c", false, "error: " + word_several_paragraphs_text},
        {"a table row as Read shows it", "<w:tbl><w:tr><w:tc>" + paragraph("a") + "</w:tc><w:tc>" + paragraph("b")
                                             + "</w:tc></w:tr></w:tbl>",
         "a | b", "c", false, "error: " + word_several_paragraphs_text},
        {"deleted text of a revision",
         "<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:t>kept</w:t></w:r></w:p>", "gone", "x", false,
         "error: " + word_not_found_text},
        {"a field instruction", "<w:p><w:r><w:instrText>PAGE</w:instrText></w:r></w:p>", "PAGE", "x", false,
         "error: " + word_not_found_text},
        {"inserted revision", "<w:p><w:ins w:id=\"1\"><w:r><w:t>new</w:t></w:r></w:ins></w:p>", "new", "newer", false,
         "<w:p><w:ins w:id=\"1\"><w:r><w:t xml:space=\"preserve\">newer</w:t></w:r></w:ins></w:p>"},
        {"hyperlink and simple field",
         "<w:p><w:r><w:t xml:space=\"preserve\">see </w:t></w:r><w:hyperlink r:id=\"rId1\"><w:r><w:t>site</w:t></w:r>"
         "</w:hyperlink><w:fldSimple w:instr=\"PAGE\"><w:r><w:t>7</w:t></w:r></w:fldSimple></w:p>",
         "see site7", "page 8", false,
         "<w:p><w:r><w:t xml:space=\"preserve\">page 8</w:t></w:r><w:hyperlink r:id=\"rId1\"><w:r></w:r>"
         "</w:hyperlink><w:fldSimple w:instr=\"PAGE\"><w:r></w:r></w:fldSimple></w:p>"},
        {"a text box paragraph is its own",
         "<w:p><w:r><w:t>out</w:t></w:r><w:r><w:pict><v:textbox><w:txbxContent><w:p><w:r><w:t>in</w:t></w:r></w:p>"
         "</w:txbxContent></v:textbox></w:pict></w:r><w:r><w:t>side</w:t></w:r></w:p>",
         "in", "IN", false,
         "<w:p><w:r><w:t>out</w:t></w:r><w:r><w:pict><v:textbox><w:txbxContent><w:p><w:r><w:t xml:space=\"preserve\">IN"
         "</w:t></w:r></w:p></w:txbxContent></v:textbox></w:pict></w:r><w:r><w:t>side</w:t></w:r></w:p>"},
        {"the holder of a text box does not see through it",
         "<w:p><w:r><w:t>out</w:t></w:r><w:r><w:pict><v:textbox><w:txbxContent><w:p><w:r><w:t>in</w:t></w:r></w:p>"
         "</w:txbxContent></v:textbox></w:pict></w:r><w:r><w:t>side</w:t></w:r></w:p>",
         "outin", "x", false, "error: " + word_not_found_text},
        {"a tab outside a run is not text", "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
                                            "<w:r><w:t>ab</w:t></w:r></w:p>",
         "\tab", "x", false, "error: " + word_not_found_text},
    };
    // The rows also settle what counts as text. A tab or break inside a run can be matched, as can
    // inserted revisions, hyperlinks and simple fields; deleted text and field instructions
    // cannot. The tab in w:tabs only defines a tab stop. A text box has paragraphs of its own, so
    // "in" is found there, but "outin" does not match across the border to the paragraph that
    // holds the box.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(word_replaced_body(row.body, row.old_string, row.new_string, row.all), row.result);
    }
}

TEST(WordReplace, OtherPartsAndPrefixesAreNotSearched)
{
    // The namespace is the right one and only the prefix differs, which shows that elements are
    // recognised by the literal w: and not by their namespace.
    const std::string foreign =
        "<?xml version=\"1.0\"?><x:document xmlns:x=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<x:body><x:p><x:r><x:t>target</x:t></x:r></x:p></x:body></x:document>";
    // The word occurs in the header and the footnotes but not in the body, so a search that went
    // beyond word/document.xml would succeed here instead of reporting that nothing was found.
    const std::string in_header = build_package({{"word/document.xml", word_document(paragraph("body"))},
                                                 {"word/header1.xml", "<w:hdr>" + paragraph("target") + "</w:hdr>"},
                                                 {"word/footnotes.xml", "<w:footnotes>" + paragraph("target") + "</w:footnotes>"}});
    for (const auto& [name, bytes] : {std::pair{"a prefix other than w:", build_package({{"word/document.xml", foreign}})},
                                      std::pair{"header and footnote", in_header}}) {
        SCOPED_TRACE(name);
        auto edited = replace_docx_text(bytes, "target", "x", false);
        ASSERT_FALSE(edited);
        EXPECT_EQ(edited.error().message, word_not_found_text);
    }
}

TEST(WordReplace, BrokenOrMissingPartsLeaveNothingWritten)
{
    // The walk stops where the part breaks off; the finished paragraph is matched, and the
    // check of the edited part refuses it.
    const std::string cut = word_document(paragraph("target"));
    // Only the closing tags of body and document are cut off. The paragraph itself is complete, so
    // the replacement gets as far as producing a new part before it is refused.
    const std::string unfinished = cut.substr(0, cut.size() - std::string("</w:body></w:document>").size());
    struct Row {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const Row rows[] = {
        {"document.xml cut short", build_package({{"word/document.xml", unfinished}}),
         "правка испортила разметку документа — документ не изменён"},
        {"no document.xml", build_package({{"word/other.xml", "<a/>"}}), "в файле нет текста документа Word"},
        {"not a package", "plain text", "файл повреждён или это не документ Office"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto edited = replace_docx_text(row.bytes, "target", "x", false);
        // The result holds either the new bytes or an error, so a refusal hands the caller no
        // half-edited package.
        ASSERT_FALSE(edited);
        EXPECT_EQ(edited.error().message, row.error);
    }
}

TEST(WordReplace, ParagraphsAndMatches)
{
    // The empty <w:p/> in the middle yields no entry, which leaves two paragraphs. The break
    // counts as a run of its own, so the first paragraph has three: "ab", a newline and "a".
    const std::string xml = word_document("<w:p><w:r><w:t>ab</w:t><w:br/><w:t>a</w:t></w:r></w:p><w:p/>" + paragraph("aaa"));
    const auto paragraphs = read_word_paragraphs(xml);
    ASSERT_EQ(paragraphs.size(), 2u);
    ASSERT_EQ(paragraphs[0].runs.size(), 3u);
    EXPECT_EQ(paragraphs[0].runs[1].text, "\n");
    // Start and end are byte offsets into the part and enclose the whole element with its tags,
    // not just the text; a replacement can therefore swap the element out.
    EXPECT_EQ(xml.substr(paragraphs[0].runs[0].start, paragraphs[0].runs[0].end - paragraphs[0].runs[0].start),
              "<w:t>ab</w:t>");
    EXPECT_EQ(xml.substr(paragraphs[0].runs[1].start, paragraphs[0].runs[1].end - paragraphs[0].runs[1].start), "<w:br/>");
    // Matches do not overlap: in "aaa" the first takes characters 0 and 1, and the single "a" left
    // over is too short for another. The first paragraph reads "ab", newline, "a" and has no
    // match, so it does not appear in the result at all.
    const auto matches = find_paragraph_matches(paragraphs, "aa");
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].paragraph, 1u);
    EXPECT_EQ(matches[0].ranges, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}}));
    // A tab and a line break cannot stand inside <w:t>, so they split the text into several
    // elements; \r\n counts as one break. Empty text gives no element at all, which is how a fully
    // covered run ends up without text.
    EXPECT_EQ(word_run_xml("a\tb\r\n<c>"),
              "<w:t xml:space=\"preserve\">a</w:t><w:tab/><w:t xml:space=\"preserve\">b</w:t><w:br/>"
              "<w:t xml:space=\"preserve\">&lt;c&gt;</w:t>");
    EXPECT_EQ(word_run_xml(""), "");
}

TEST(EditOfficeDocument, WordRequestsAndTheTextsAround)
{
    OfficeEditRequest request;
    request.path = "/tmp/report.docx";
    request.kind = DocKind::docx;
    request.bytes = word_package(paragraph("Первый абзац") + paragraph("Второй"));
    request.old_string = "Второй";
    request.new_string = "Третий";
    DocumentReading reading;
    auto edited = edit_office_document(request, reading);
    ASSERT_TRUE(edited) << edited.error().message;
    // Both texts are the readable form of the document with one line per paragraph. They cover the
    // unchanged paragraph too, so the two can be compared directly.
    EXPECT_EQ(edited->text_before, "Первый абзац\nВторой");
    EXPECT_EQ(edited->text_after, "Первый абзац\nТретий");
    EXPECT_NE(zip_entry_text(edited->bytes, "word/document.xml").find("Третий"), std::string::npos);

    struct Row {
        const char* name;
        std::optional<Json> cells;
        std::string old_string;
        std::string error;
    };
    const Row rows[] = {
        {"cells on Word", Json{{"B2", 1}}, "Второй", "cells — только для книг Excel (.xlsx); в Word — old_string и new_string"},
        {"empty old_string", std::nullopt, "", "old_string пуст — укажите точный кусок текста, который нужно заменить"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a copy of the request that was accepted above, so the refusal can
        // only come from the fields set here. In the first row old_string is still valid, which
        // shows that the presence of cells alone is enough to refuse a Word document.
        OfficeEditRequest refused = request;
        refused.cells = row.cells;
        refused.old_string = row.old_string;
        auto result = edit_office_document(refused, reading);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, row.error);
    }
}

}  // namespace
}  // namespace kavra::docs::test
