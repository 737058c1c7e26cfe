/*
 * Replaces text in a Word document by rewriting just the text elements that occurrences cover. One
 * walk turns word/document.xml into paragraphs of runs, where a run holds its decoded text and the
 * byte span of its element. Matching works on the joined text of one paragraph, and a running
 * offset maps the ranges found back onto the runs. Two kinds of offset must not be mixed: match
 * ranges count decoded bytes, run spans count bytes of the raw XML. The edits go onto the same
 * string the spans were taken from, and the result is parsed again before the package is
 * rewritten.
 */
#include "docs/edit/word_replace.hpp"

#include <algorithm>
#include <optional>

#include "docs/edit/package.hpp"
#include "docs/office_zip.hpp"
#include "docs/xml_escape.hpp"
#include "docs/xml_events.hpp"

namespace kavra::docs {

namespace {

constexpr std::string_view word_document_part = "word/document.xml";

// The text between a `w:t` element's tags with its references decoded; none when one of them
// is not a predefined entity or a valid character reference.
std::optional<std::string> decode_word_text(std::string_view raw)
{
    std::string text;
    text.reserve(raw.size());
    std::size_t at = 0;
    while (at < raw.size()) {
        const std::size_t amp = raw.find('&', at);
        if (amp == std::string_view::npos) {
            text.append(raw.substr(at));
            break;
        }
        text.append(raw.substr(at, amp - at));
        const std::size_t semicolon = raw.find(';', amp + 1);
        if (semicolon == std::string_view::npos)
            return std::nullopt;
        // The name between the ampersand and the semicolon is decoded, and an empty result counts
        // as a failure. In "a &lt; b" amp is 2 and semicolon is 5, so "lt" is decoded and copying
        // goes on from 6.
        std::string decoded = xml_unescape(raw.substr(amp + 1, semicolon - amp - 1));
        if (decoded.empty())
            return std::nullopt;
        text.append(decoded);
        at = semicolon + 1;
    }
    return text;
}

// The state of one walk over word/document.xml.
class WordParagraphReader {
public:
    explicit WordParagraphReader(std::string_view xml)
        : xml_(xml)
    {
    }

    bool on_event(const XmlEvent& event)
    {
        switch (event.kind) {
        case XmlEventKind::start:
            if (event.name == "w:p") {
                // Open paragraphs form a stack: a w:p inside another collects its own runs, and
                // the outer one resumes when it closes.
                open_.emplace_back();
            } else if (event.name == "w:r") {
                ++run_depth_;
            } else if (event.name == "w:t") {
                inside_text_ = true;
                // Two positions are kept: the element's start, for the span an edit replaces, and
                // the end of the opening tag, where the raw text begins.
                text_element_start_ = event.begin;
                text_start_ = event.end;
            }
            break;
        case XmlEventKind::end:
            if (event.name == "w:p") {
                if (!open_.empty()) {
                    done_.push_back(std::move(open_.back()));
                    open_.pop_back();
                }
            } else if (event.name == "w:r") {
                if (run_depth_ > 0)
                    --run_depth_;
            } else if (event.name == "w:t") {
                // A w:t outside any paragraph is dropped. The last test keeps the unsigned
                // subtraction below from wrapping.
                if (inside_text_ && !open_.empty() && event.begin >= text_start_) {
                    const std::string_view raw = xml_.substr(text_start_, event.begin - text_start_);
                    auto decoded = decode_word_text(raw);
                    // Text with a reference that cannot be decoded goes in raw, so the run still
                    // holds its place in the paragraph's joined text.
                    open_.back().runs.push_back(
                        {decoded ? std::move(*decoded) : std::string(raw), text_element_start_, event.end});
                }
                inside_text_ = false;
            }
            break;
        case XmlEventKind::empty:
            // w:tab also names a tab stop in paragraph properties, outside any run; the depth test
            // keeps those from being read as tab characters.
            if (run_depth_ > 0 && !open_.empty()) {
                if (event.name == "w:br" || event.name == "w:cr")
                    open_.back().runs.push_back({"\n", event.begin, event.end});
                else if (event.name == "w:tab")
                    open_.back().runs.push_back({"\t", event.begin, event.end});
            }
            break;
        default:
            break;
        }
        return true;
    }

    std::vector<WordParagraph> take() { return std::move(done_); }

private:
    std::string_view xml_;
    std::vector<WordParagraph> open_;
    std::vector<WordParagraph> done_;
    std::size_t run_depth_ = 0;
    bool inside_text_ = false;
    std::size_t text_element_start_ = 0;
    std::size_t text_start_ = 0;
};

std::string paragraph_text(const WordParagraph& paragraph)
{
    std::string text;
    for (const TextRun& run : paragraph.runs)
        text += run.text;
    return text;
}

// The new text of a run covering rs..re of its paragraph's text, given the paragraph's
// occurrences: the new text goes where an occurrence begins, covered text goes.
std::string new_run_text(const TextRun& run, std::size_t rs,
                         const std::vector<std::pair<std::size_t, std::size_t>>& occurrences,
                         std::string_view new_string, bool& touched)
{
    // With runs "Hello wo" (0..8) and "rld!" (8..12), "world" is found at 6..11. Replaced by
    // "all", the first run becomes "Hello all" and the second, which starts inside the occurrence,
    // keeps just "!".
    const std::size_t re = rs + run.text.size();
    std::string text;
    std::size_t cursor = rs;
    touched = false;
    for (const auto& [s, e] : occurrences) {
        if (!(s < re && e > rs))
            continue;
        touched = true;
        if (cursor < s)
            text.append(run.text, cursor - rs, s - cursor);
        // An occurrence begins in exactly one run, so the new text is written once and takes that
        // run's formatting; later runs it covers merely lose their part.
        if (s >= rs)
            text.append(new_string);
        cursor = std::min(e, re);
    }
    if (cursor < re)
        text.append(run.text, cursor - rs, re - cursor);
    return text;
}

}  // namespace

std::vector<WordParagraph> read_word_paragraphs(std::string_view document_xml)
{
    WordParagraphReader reader(document_xml);
    // A fault ends the walk; what was finished before it stands, the open paragraphs go.
    walk_xml(document_xml, [&](const XmlEvent& event) { return reader.on_event(event); });
    return reader.take();
}

std::vector<ParagraphMatches> find_paragraph_matches(const std::vector<WordParagraph>& paragraphs,
                                                     std::string_view old_string)
{
    std::vector<ParagraphMatches> found;
    if (old_string.empty())
        return found;
    for (std::size_t index = 0; index < paragraphs.size(); ++index) {
        const std::string text = paragraph_text(paragraphs[index]);
        ParagraphMatches matches;
        matches.paragraph = index;
        // The search resumes after the whole match, so "aa" in "aaaa" gives 0..2 and 2..4. An
        // empty old_string would never advance, hence the early return above.
        for (std::size_t at = text.find(old_string); at != std::string::npos;
             at = text.find(old_string, at + old_string.size()))
            matches.ranges.emplace_back(at, at + old_string.size());
        if (!matches.ranges.empty())
            found.push_back(std::move(matches));
    }
    return found;
}

std::string word_run_xml(std::string_view text)
{
    std::string xml;
    std::string piece;
    const auto close_piece = [&]() {
        if (piece.empty())
            return;
        // Without the preserve attribute Word drops spaces at the ends of the element, and a run
        // such as "Hello " would join the next word.
        xml += "<w:t xml:space=\"preserve\">";
        append_xml_escaped(xml, piece);
        xml += "</w:t>";
        piece.clear();
    };
    for (const char c : text) {
        if (c == '\t') {
            close_piece();
            xml += "<w:tab/>";
        } else if (c == '\n') {
            close_piece();
            xml += "<w:br/>";
        } else if (c != '\r') {
            piece += c;
        }
    }
    close_piece();
    return xml;
}

Result<std::string> replace_docx_text(std::string_view bytes, std::string_view old_string, std::string_view new_string,
                                      bool replace_all)
{
    auto zip = OfficeZip::open(bytes);
    if (!zip)
        return std::move(zip).error();
    auto part = read_part_for_edit(*zip, word_document_part);
    if (!part)
        return std::move(part).error();
    if (!*part)
        return Error(ErrorCode::corrupt_file, "в файле нет текста документа Word");
    // The run spans index into this string, so it must stay unchanged until the edits are applied.
    const std::string& xml = **part;

    const std::vector<WordParagraph> paragraphs = read_word_paragraphs(xml);
    const std::vector<ParagraphMatches> matches = find_paragraph_matches(paragraphs, old_string);
    std::size_t total = 0;
    for (const ParagraphMatches& paragraph : matches)
        total += paragraph.ranges.size();
    if (total == 0) {
        // A line feed can match a break within one paragraph, so it is taken as a sign of text
        // copied across paragraphs only once the search has failed.
        if (old_string.find('\n') != std::string_view::npos || old_string.find(" | ") != std::string_view::npos)
            return Error("old_string не найден: он захватывает несколько абзацев или ячеек таблицы — меняйте текст по "
                         "одному абзацу (ячейке)");
        return Error("old_string не найден в документе — сверьте текст с тем, что показал Read (замена — в пределах "
                     "одного абзаца)");
    }
    if (total > 1 && !replace_all)
        return Error("old_string встречается " + std::to_string(total)
                     + " раз — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: true");

    std::vector<XmlEdit> edits;
    for (const ParagraphMatches& paragraph : matches) {
        // Offset of the current run in the paragraph's joined text. It must grow by the old text's
        // length, even for a changed run, because the ranges were found in the old text.
        std::size_t rs = 0;
        for (const TextRun& run : paragraphs[paragraph.paragraph].runs) {
            bool touched = false;
            std::string text = new_run_text(run, rs, paragraph.ranges, new_string, touched);
            // An empty run inside an occurrence counts as touched but has nothing to change, and
            // replacing a text by itself within one run makes no edit either.
            if (touched && text != run.text)
                edits.push_back({run.start, run.end, word_run_xml(text)});
            rs += run.text.size();
        }
    }
    std::string edited = apply_xml_edits(xml, std::move(edits));
    // The edited part is checked before packing, so broken markup ends in an error and no package
    // is produced.
    if (auto broken = check_edited_xml(edited))
        return Error(ErrorCode::corrupt_file, std::move(*broken));
    ReplacedParts replaced;
    replaced.emplace(std::string(word_document_part), std::move(edited));
    return rewrite_zip(bytes, replaced, {});
}

}  // namespace kavra::docs
