/*
 * Assembles a small workbook package from hand-written XML and reads single parts back out of a
 * package. xlsx_book turns an XlsxBook into the part texts and hands them to build_package;
 * part_text returns one part as text for comparison. Relationship ids and part paths are repeated
 * across these functions and must agree, or a reader could not get from a sheet's name to its
 * part.
 */
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "docs/office_zip.hpp"
#include "support/office/office_package.hpp"

// Small Excel books written by hand for the edit tests: three sheets "Лист1", "Data" and
// "Мой лист" (their relationships written in the three forms a target takes), shared strings
// "Итого" and "Текст", and optionally a calculation chain.
namespace kavra::docs::test {

inline const std::string sheet_head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
inline const std::string sheet_tail = "</worksheet>";

// The argument is placed as it is, so it must be XML that may stand directly inside the worksheet
// element.
inline std::string sheet_part(const std::string& sheet_data)
{
    return sheet_head + sheet_data + sheet_tail;
}

// By default all three sheets are present and there is no calculation chain, so a test sets just
// the fields it is about.
struct XlsxBook {
    // The `sheetData` element (or whatever stands in its place) of each sheet; none leaves the
    // sheet's part out of the package.
    std::optional<std::string> first = "<sheetData><row r=\"2\"><c r=\"B2\" s=\"3\" t=\"s\"><v>0</v></c></row></sheetData>";
    // A plain number without a style, unlike B2 of the first sheet, whose 0 is an index into the
    // shared strings.
    std::optional<std::string> data = "<sheetData><row r=\"2\"><c r=\"B2\"><v>5</v></c></row></sheetData>";
    // Self-closed, so there is no closing sheetData tag to insert a row before.
    std::optional<std::string> mine = "<sheetData/>";
    // Switches three things together: the relationship, the content type and the part itself.
    bool calc_chain = false;
    // What follows `sheets` in the workbook.
    std::string workbook_tail = "<calcPr calcId=\"191029\"/>";
};

inline std::string xlsx_workbook_part(const XlsxBook& book)
{
    // The sheets are listed whatever the book's fields hold: one set to none is still named here
    // and in the relationships, while its part is absent from the package.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
           "<sheet name=\"Лист1\" sheetId=\"1\" r:id=\"rId1\"/>"
           "<sheet name=\"Data\" sheetId=\"2\" r:id=\"rId2\"/>"
           "<sheet name=\"Мой лист\" sheetId=\"3\" r:id=\"rId3\"/></sheets>"
           + book.workbook_tail + "</workbook>";
}

inline std::string xlsx_rels_part(const XlsxBook& book)
{
    // Targets are relative to xl/, the workbook's folder, except the second, which starts at the
    // package root; all three sheets end up in xl/worksheets/. The ids must match the r:id values
    // in the workbook part.
    std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                       "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"/xl/worksheets/sheet2.xml\"/>"
                       "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"./worksheets/sheet3.xml\"/>"
                       "<Relationship Id=\"rId4\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    // White space stands around this relationship, while the others follow one another directly.
    if (book.calc_chain)
        rels += "\n <Relationship Id=\"rId5\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain\" Target=\"calcChain.xml\"/>\n";
    return rels + "</Relationships>";
}

inline std::string xlsx_content_types_part(const XlsxBook& book)
{
    // Worksheets and shared strings have no override of their own and fall under the default for
    // xml.
    std::string types = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                        "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    if (book.calc_chain)
        types += "<Override PartName=\"/xl/calcChain.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>";
    return types + "</Types>";
}

// Cells refer to these by position: 0 is "Итого" and 1 is "Текст".
inline const std::string shared_strings_part = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                               "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"2\" uniqueCount=\"2\">"
                                               "<si><t>Итого</t></si><si><t>Текст</t></si></sst>";

inline std::string xlsx_book(const XlsxBook& book = {})
{
    std::vector<PackageEntry> entries = {
        {"[Content_Types].xml", xlsx_content_types_part(book)},
        {"xl/workbook.xml", xlsx_workbook_part(book)},
        {"xl/_rels/workbook.xml.rels", xlsx_rels_part(book)},
        {"xl/sharedStrings.xml", shared_strings_part},
    };
    if (book.first)
        entries.push_back({"xl/worksheets/sheet1.xml", sheet_part(*book.first)});
    // The trailing `true` stores this part uncompressed, so a default book mixes stored and
    // deflated entries.
    if (book.data)
        entries.push_back({"xl/worksheets/sheet2.xml", sheet_part(*book.data), true});
    if (book.mine)
        entries.push_back({"xl/worksheets/sheet3.xml", sheet_part(*book.mine)});
    if (book.calc_chain)
        entries.push_back({"xl/calcChain.xml", "<calcChain xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><c r=\"B2\" i=\"1\"/></calcChain>"});
    return build_package(entries);
}

// The text of one part of a package, or "<absent>".
inline std::string part_text(const std::string& package, const std::string& name)
{
    auto zip = OfficeZip::open(package);
    // EXPECT_TRUE records a failure and goes on, hence the separate check before `zip` is used.
    EXPECT_TRUE(zip);
    if (!zip)
        return {};
    auto part = zip->read_part(name);
    EXPECT_TRUE(part);
    // There are two levels to test: an outer failure has already failed the test above, while an
    // empty inner value just means that the part is not there. Both give "<absent>".
    if (!part || !*part)
        return "<absent>";
    return **part;
}

}  // namespace kavra::docs::test
