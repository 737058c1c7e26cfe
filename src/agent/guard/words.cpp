#include "agent/guard/words.hpp"

#include <array>

#include "agent/guard/shell_scan.hpp"
#include "core/text.hpp"

namespace kavra::guard {

namespace {

// The ASCII characters with the Unicode White_Space property.
bool is_ascii_white_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_ascii(char c)
{
    return static_cast<unsigned char>(c) < 0x80;
}

}  // namespace

std::string_view trim_white_space(std::string_view text)
{
    // An ASCII byte is always a character of its own in UTF-8, valid or not, so white space
    // at an ASCII end can be dropped byte by byte, and an ASCII end that is no white space
    // stays. Only a non-ASCII end needs the full decoding.
    while (!text.empty() && is_ascii(text.front()) && is_ascii_white_space(text.front()))
        text.remove_prefix(1);
    if (!text.empty() && !is_ascii(text.front()))
        text = text::trim_start(text);
    while (!text.empty() && is_ascii(text.back()) && is_ascii_white_space(text.back()))
        text.remove_suffix(1);
    if (!text.empty() && !is_ascii(text.back()))
        text = text::trim_end(text);
    return text;
}

std::vector<Word> split_words(std::string_view text, WorkCounter* counter)
{
    if (counter != nullptr)
        counter->charge(text.size());
    std::vector<Word> words;
    Word current;
    bool has_content = false;
    // Open "$(", "<(" and ">(" parentheses and backquote of a substitution: blanks stay inside
    // the word.
    std::size_t substitution_depth = 0;
    bool in_backquote = false;

    const auto mark_quote = [&] {
        if (!current.quoted) {
            current.quoted = true;
            current.bytes_before_quote = current.text.size();
        }
        has_content = true;
    };
    const auto finish = [&] {
        if (has_content)
            words.push_back(std::move(current));
        current = Word{};
        has_content = false;
    };

    // Characters other than these go into the word as they stand; runs of them are copied
    // in one step.
    constexpr std::array<bool, 256> kPlain = [] {
        std::array<bool, 256> plain{};
        plain.fill(true);
        for (char c : std::string_view("$'\"\\`() \t\n"))
            plain[static_cast<unsigned char>(c)] = false;
        return plain;
    }();
    const auto plain_run_end = [&](std::size_t from) {
        while (from < text.size() && kPlain[static_cast<unsigned char>(text[from])])
            ++from;
        return from;
    };

    std::size_t i = 0;
    while (i < text.size()) {
        if (const std::size_t end = plain_run_end(i); end > i) {
            current.text.append(text.substr(i, end - i));
            has_content = true;
            i = end;
            continue;
        }
        const char c = text[i];
        const bool in_substitution = substitution_depth > 0 || in_backquote;
        if (c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
            // $'…': backslash escapes, the escaped character taken as it stands.
            mark_quote();
            i += 2;
            while (i < text.size() && text[i] != '\'') {
                if (text[i] == '\\' && i + 1 < text.size())
                    ++i;
                current.text += text[i];
                ++i;
            }
            if (i < text.size())
                ++i;
            continue;
        }
        if (c == '\'') {
            mark_quote();
            const std::size_t close = text.find('\'', i + 1);
            const std::size_t end = close == std::string_view::npos ? text.size() : close;
            current.text.append(text.substr(i + 1, end - i - 1));
            i = close == std::string_view::npos ? text.size() : close + 1;
            continue;
        }
        if (c == '"') {
            mark_quote();
            ++i;
            while (i < text.size() && text[i] != '"') {
                std::size_t end = i;
                while (end < text.size() && text[end] != '"' && text[end] != '\\')
                    ++end;
                if (end > i) {
                    current.text.append(text.substr(i, end - i));
                    i = end;
                    continue;
                }
                if (text[i] == '\\' && i + 1 < text.size()) {
                    const char next = text[i + 1];
                    if (next == '"' || next == '$' || next == '`' || next == '\\') {
                        current.text += next;
                        i += 2;
                        continue;
                    }
                }
                current.text += text[i];
                ++i;
            }
            if (i < text.size())
                ++i;
            continue;
        }
        if (c == '\\') {
            if (i + 1 < text.size() && text[i + 1] != '\n') {
                current.text += text[i + 1];
                has_content = true;
            }
            i += 2;
            continue;
        }
        if (!in_substitution && is_shell_blank(c)) {
            finish();
            ++i;
            continue;
        }
        if (c == '$' && i + 1 < text.size() && text[i + 1] == '(') {
            current.text += "$(";
            has_content = true;
            ++substitution_depth;
            i += 2;
            continue;
        }
        if (c == '`') {
            in_backquote = !in_backquote;
        } else if (c == '(' && (substitution_depth > 0 || (i > 0 && (text[i - 1] == '<' || text[i - 1] == '>')))) {
            // "<(" and ">(" open a process substitution, which keeps its blanks like "$(".
            ++substitution_depth;
        } else if (substitution_depth > 0 && c == ')') {
            --substitution_depth;
        }
        current.text += c;
        has_content = true;
        ++i;
    }
    finish();
    return words;
}

}  // namespace kavra::guard
