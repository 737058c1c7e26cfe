/*
 * Finds where an edit's old text stands in a file's text and builds the text after the edit. The
 * search goes from strict to loose, and a looser way runs only when the one before found nothing;
 * an ambiguous match ends the search at once. The helpers for line numbers and CRLF let a caller
 * bring the old and new text into the file's form around that search. No state is kept between
 * calls.
 */
#include "agent/tools/files/edit_match.hpp"

#include <cstdint>
#include <vector>

#include "agent/tools/files/file_text.hpp"
#include "core/text.hpp"

namespace kavra::agent {

namespace {

std::string ambiguity_text(std::size_t count, std::string_view note)
{
    return "old_string встречается " + std::to_string(count) + " раз" + std::string(note)
           + " — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: true";
}

// Counts without overlap, so "aa" stands once in "aaa". The piece must not be empty, or the search
// would stay at the same position for ever.
std::size_t count_of(std::string_view text, std::string_view piece)
{
    std::size_t count = 0;
    for (auto pos = text.find(piece); pos != std::string_view::npos; pos = text.find(piece, pos + piece.size()))
        ++count;
    return count;
}

// Compares whole lines with the white space at their ends trimmed, then swaps the byte range of
// each matched run for the new text. In "a\nb \nc" the old text "a\nb" matches the first two
// lines, bytes 0 up to 4, so the new text "x" gives "x\nc"; the trailing space goes with its line.
EditMatch match_lines(std::string_view text, std::string_view old_text, std::string_view new_text, bool replace_all)
{
    // A final line feed in the old text is not one more line to match; it means that the last
    // matched line's own ending is replaced too. With "a\nb\n" in the example above, bytes 0 up to
    // 5 go and the result is "xc".
    bool take_line_end = false;
    if (old_text.ends_with('\n')) {
        take_line_end = true;
        old_text.remove_suffix(1);
        if (old_text.ends_with('\r'))
            old_text.remove_suffix(1);
    }
    std::vector<std::string_view> pieces;
    bool all_empty = true;
    for (std::size_t start = 0;;) {
        const auto feed = old_text.find('\n', start);
        const auto piece = text::trim_end(old_text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start));
        all_empty = all_empty && piece.empty();
        pieces.push_back(piece);
        if (feed == std::string_view::npos)
            break;
        start = feed + 1;
    }
    // Blank lines alone would match any blank run of that length in the file, so they are not
    // looked for here.
    if (all_empty)
        return EditMatch::not_found();

    const auto lines = split_text_lines(text);
    if (lines.size() < pieces.size())
        return EditMatch::not_found();

    auto line_text = [&](std::size_t i) {
        return text::trim_end(text.substr(lines[i].start, lines[i].text_end - lines[i].start));
    };
    std::vector<std::size_t> matches;
    // After a match the scan jumps past it, so matches share no line and stay in rising order; the
    // copying below relies on both.
    for (std::size_t i = 0; i + pieces.size() <= lines.size();) {
        bool equal = true;
        for (std::size_t k = 0; k < pieces.size() && equal; ++k)
            equal = line_text(i + k) == pieces[k];
        if (equal) {
            matches.push_back(i);
            i += pieces.size();
        } else {
            ++i;
        }
    }
    if (matches.empty())
        return EditMatch::not_found();
    if (matches.size() > 1 && !replace_all)
        return EditMatch::refused(ambiguity_text(matches.size(), " (без учёта пробелов в концах строк)"));

    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (std::size_t first : matches) {
        const TextLine& last = lines[first + pieces.size() - 1];
        const std::size_t from = lines[first].start;
        const std::size_t to = take_line_end ? last.end : last.text_end;
        out.append(text.substr(done, from - done));
        out.append(new_text);
        done = to;
    }
    out.append(text.substr(done));
    return EditMatch::replaced(std::move(out));
}

}  // namespace

EditMatch replace_in_text(std::string_view text, std::string_view old_text, std::string_view new_text, bool replace_all)
{
    if (old_text.empty())
        return EditMatch::not_found();
    const std::size_t count = count_of(text, old_text);
    if (count == 0)
        return EditMatch::not_found();
    if (count > 1 && !replace_all)
        return EditMatch::refused(ambiguity_text(count, ""));
    return EditMatch::replaced(text::replace_all(text, old_text, new_text));
}

EditMatch find_edit_match(std::string_view text, std::string_view old_text, std::string_view new_text, bool replace_all)
{
    // A refusal is returned as well as a success, so a looser way cannot hide an ambiguous exact
    // match.
    auto exact = replace_in_text(text, old_text, new_text, replace_all);
    if (exact.kind != EditMatch::Kind::not_found)
        return exact;
    // Only the old text is converted here. The new text goes in as it is given, so its line ends
    // are the caller's to set.
    if (text.find("\r\n") != std::string_view::npos && old_text.find('\n') != std::string_view::npos
        && old_text.find('\r') == std::string_view::npos) {
        const std::string crlf_old = text::replace_all(old_text, "\n", "\r\n");
        auto crlf = replace_in_text(text, crlf_old, new_text, replace_all);
        if (crlf.kind != EditMatch::Kind::not_found)
            return crlf;
    }
    return match_lines(text, old_text, new_text, replace_all);
}

// Gives up on the whole text at the first non-empty line without a prefix: "  12\tfoo\n  13\tbar"
// becomes "foo\nbar", while a second line "bar" gives nothing. Carriage returns at line ends are
// dropped, and empty lines stay in place.
std::optional<std::string> strip_read_line_numbers(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool any_numbered = false;
    std::uint64_t previous = 0;
    bool first_piece = true;
    for (std::size_t start = 0;;) {
        const auto feed = text.find('\n', start);
        std::string_view piece = text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
        if (piece.ends_with('\r'))
            piece.remove_suffix(1);
        if (!first_piece)
            out.push_back('\n');
        first_piece = false;
        if (!piece.empty()) {
            std::size_t pos = 0;
            while (pos < piece.size() && piece[pos] == ' ')
                ++pos;
            const std::size_t digits_start = pos;
            std::uint64_t number = 0;
            while (pos < piece.size() && piece[pos] >= '0' && piece[pos] <= '9') {
                const std::uint64_t digit = static_cast<std::uint64_t>(piece[pos] - '0');
                // Tested before multiplying, because unsigned arithmetic would wrap silently and
                // spoil the rising-order check.
                if (number > (UINT64_MAX - digit) / 10)
                    return std::nullopt;
                number = number * 10 + digit;
                ++pos;
            }
            if (pos == digits_start || pos >= piece.size() || piece[pos] != '\t')
                return std::nullopt;
            // The first number has nothing to be compared with, so a copy may start at any line.
            if (any_numbered && number <= previous)
                return std::nullopt;
            any_numbered = true;
            previous = number;
            out.append(piece.substr(pos + 1));
        }
        if (feed == std::string_view::npos)
            break;
        start = feed + 1;
    }
    if (!any_numbered)
        return std::nullopt;
    return out;
}

bool uses_crlf(std::string_view text)
{
    const std::size_t crlf = count_of(text, "\r\n");
    if (crlf == 0)
        return false;
    const std::size_t feeds = count_of(text, "\n");
    // With 3 line feeds, 2 in CRLF pass (4 >= 3) and 1 does not (2 >= 3).
    return crlf * 2 >= feeds;
}

std::string to_crlf(std::string_view text)
{
    // Going through "\n" first keeps an existing "\r\n" from turning into "\r\r\n".
    return text::replace_all(text::replace_all(text, "\r\n", "\n"), "\n", "\r\n");
}

}  // namespace kavra::agent
