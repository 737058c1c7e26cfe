/*
 * Runs a small workbook through the application's fs_read call, from package bytes to a file on
 * disk to the JSON view, and checks the text and document type that come back.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "support/app_harness.hpp"
#include "support/office/office_package.hpp"
#include "support/temp_dir.hpp"

namespace kavra::docs::test {
namespace {

// The files panel's viewer shows an Excel workbook as the text the program's own documents
// service reads from it.
TEST(DocumentViewer, AWorkbookShowsItsText)
{
    kavra::test::AppHarness app;
    kavra::test::TempDir project;
    // The sheet is found through its relationship: r:id "rId1" in the workbook leads to the Target
    // worksheets/s.xml, which is relative to xl/. Changing one of these names means changing its
    // partner too.
    const std::string book = build_package({
        {"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Итоги\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/s.xml\"/></Relationships>"},
        {"xl/worksheets/s.xml", "<worksheet><sheetData><row><c r=\"A1\" t=\"inlineStr\"><is><t>Выручка</t></is></c>"
                                "<c r=\"B1\"><v>42</v></c></row></sheetData></worksheet>"},
    });
    kavra::test::write_file(project / "book.xlsx", book);
    auto outcome = app.invoke("fs_read", {{"path", (project / "book.xlsx").string()}});
    ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
    const Json view = *outcome.result;
    EXPECT_EQ(view.at("text"), "--- Лист «Итоги» ---\nВыручка\t42");
    EXPECT_EQ(view.at("document"), "xlsx");
}

}  // namespace
}  // namespace kavra::docs::test
