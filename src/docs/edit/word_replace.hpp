#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

// Replacing text inside the paragraphs of a Word document in place: every run keeps its
// formatting, and only the text elements an occurrence covers change.
namespace kavra::docs {

// One piece of paragraph text and the byte span of its element in word/document.xml: a whole
// `w:t` element, or a whole empty `w:tab` ("\t"), `w:br` or `w:cr` ("\n").
struct TextRun {
    std::string text;
    std::size_t start = 0;
    std::size_t end = 0;
};

// A paragraph's text runs in document order; its text is theirs joined.
struct WordParagraph {
    std::vector<TextRun> runs;
};

// The paragraphs of word/document.xml in the order their closing tags come: a paragraph nested
// in another (a text box) comes before its holder and keeps its runs to itself. Elements are
// named with the `w:` prefix exactly; text outside `w:t` (deleted text, field instructions) is
// not read. Broken XML ends the reading: the paragraphs finished by then are given. Pure.
std::vector<WordParagraph> read_word_paragraphs(std::string_view document_xml);

// The occurrences of a text in one paragraph: byte ranges of its joined text.
struct ParagraphMatches {
    std::size_t paragraph = 0;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
};

// For each paragraph whose text holds `old_string` (not empty), its index and the occurrences,
// found left to right without overlap. Pure.
std::vector<ParagraphMatches> find_paragraph_matches(const std::vector<WordParagraph>& paragraphs,
                                                     std::string_view old_string);

// The XML a run's new text is written as: `<w:t xml:space="preserve">` pieces, `<w:tab/>` for a
// tab, `<w:br/>` for a line feed; carriage returns dropped; nothing for an empty text. Pure.
std::string word_run_xml(std::string_view text);

// The Word package `bytes` with `old_string` (not empty) replaced by `new_string` in the one
// paragraph holding it, or everywhere with `replace_all`. Fails with the Russian text the Edit
// tool returns (not found, found several times, the package or the edited part broken).
// Blocks; pure.
Result<std::string> replace_docx_text(std::string_view bytes, std::string_view old_string, std::string_view new_string,
                                      bool replace_all);

}  // namespace kavra::docs
