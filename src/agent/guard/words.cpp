#include "agent/guard/words.hpp"

#include "agent/guard/shell_scan.hpp"

namespace kavra::guard {

std::vector<Word> split_words(std::string_view text, WorkCounter* counter)
{
    if (counter != nullptr)
        counter->charge(text.size());
    std::vector<Word> words;
    Word current;
    bool has_content = false;
    // Open "$(" parentheses and backquote of a substitution: blanks stay inside the word.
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

    std::size_t i = 0;
    while (i < text.size()) {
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
        } else if (substitution_depth > 0 && c == '(') {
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
