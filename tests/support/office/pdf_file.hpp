/*
 * Builds a complete PDF as a string: the objects, then the cross-reference table with their byte
 * offsets, then the trailer. Object numbers follow from position: 1 is the catalog, 2 the page
 * tree, 3 the font, and page i takes 4 + 2i with its content stream at 5 + 2i. text_page makes
 * content streams to pass in.
 */
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Small PDF files written by the tests: text on the standard Helvetica font, one content
// stream per page.
namespace kavra::docs::test {

// A PDF with one page per entry, each page's content stream as given.
inline std::string pdf_of(const std::vector<std::string>& contents)
{
    std::vector<std::string> objects;
    std::string kids;
    const std::size_t pages = contents.size();
    // Two pages give "4 0 R 6 0 R ", which the order of the pushes below must match.
    for (std::size_t i = 0; i < pages; ++i)
        kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (std::size_t i = 0; i < pages; ++i) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                          "/Contents "
                          + std::to_string(5 + 2 * i) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(contents[i].size()) + " >>\nstream\n" + contents[i]
                          + "\nendstream");
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // objects[i] carries the number i + 1, as number 0 belongs to the free entry that heads
        // the table.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        // An entry must be exactly 20 bytes long, hence the ten-digit padding and the space before
        // the newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
           + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

inline std::string text_page(const std::vector<std::string>& lines)
{
    // Starts 72 points from the left and 72 below the top of the 792-point page. T* then drops 16
    // points a line, so the third line stands at 688. Parentheses and backslashes in a line must
    // arrive escaped.
    std::string content = "BT /F1 12 Tf 72 720 Td 16 TL";
    for (const auto& line : lines)
        content += " (" + line + ") Tj T*";
    return content + " ET";
}

}  // namespace kavra::docs::test
