#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "docs/zip_writer.hpp"

// A new Word document from Markdown: headings, items, quotes, code blocks, rules, tables with a
// shaded header, and bold, italic and code spans, with a fixed set of styles on A4 pages. Meant
// to open cleanly in word processors, not to read back losslessly.
namespace kavra::docs {

// The character formatting that accumulates while inline spans nest. Written in the order the
// WordprocessingML schema wants (fonts, bold, italic, shading), each property once.
struct RunStyle {
    bool bold = false;
    bool italic = false;
    bool code = false;  // Consolas on a light grey ground
};

// One run: "" for an empty text; otherwise <w:r>, the properties when there are any, and the
// escaped text with its spaces kept.
std::string docx_run(std::string_view text, RunStyle style = {});

// A paragraph around `runs`, with the style and a list indent (hanging 300) when given.
std::string docx_paragraph(std::optional<std::string_view> style, std::optional<int> left_indent, std::string_view runs);

// The runs of a line's text, with "`code`", "**bold**", "*italic*" and "_italic_" spans over
// `base`; the longer marker wins at one position, a marker without its closing twin (or with
// nothing between) stays as typed, and nothing is formatted inside a code span.
std::string markdown_runs_to_docx(std::string_view text, RunStyle base = {});

// The cells of a table line: trimmed, every leading and trailing "|" dropped, split at "|", each
// cell trimmed ("" gives one empty cell).
std::vector<std::string> parse_table_row(std::string_view line);

// True for a table's separator line: not blank, starting with "|", holding only spaces, "-",
// ":" and "|".
bool is_table_separator_row(std::string_view line);

// The text split into lines at line feeds: a CR before the LF goes with it, and the empty line
// after a final line feed is no line.
std::vector<std::string_view> markdown_lines(std::string_view text);

// The five parts of the package, in the order they are stored: [Content_Types].xml,
// _rels/.rels, word/_rels/document.xml.rels, word/document.xml, word/styles.xml.
std::vector<ZipPart> docx_parts(std::string_view markdown);

// The package bytes, or the ZIP writer's failure text. Entries are dated `written`. Blocks;
// pure.
Result<std::string> markdown_to_docx(std::string_view markdown,
                                     std::chrono::system_clock::time_point written = std::chrono::system_clock::now());

}  // namespace kavra::docs
