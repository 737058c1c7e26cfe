#include "agent/guard/words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.hpp"

namespace kavra::guard {
namespace {

// The guard trims path texts with its own ASCII-first trim; it must agree with the text
// module's Unicode trim on every end, valid UTF-8 or not.
TEST(WordsTest, TrimAgreesWithTheUnicodeTrim)
{
    struct Row {
        const char* name;
        std::string text;
        std::string trimmed;
    };
    const Row rows[] = {
        {"plain", "a b", "a b"},
        {"ASCII white space", " \t\n\v\f\ra\r\n ", "a"},
        {"control characters that are no white space", "\x1C" "a\x1F", "\x1C" "a\x1F"},
        {"no-break and ideographic spaces", "\xC2\xA0" "a\xE3\x80\x80", "a"},
        {"mixed ends", " \xC2\xA0 a \xE2\x80\x83 ", "a"},
        {"NEL at the end", "a\xC2\x85", "a"},
        {"invalid byte at the end", "a \xFF", "a \xFF"},
        {"truncated sequence before a space", "a\xE2\x80 ", "a\xE2\x80"},
        {"truncated space sequence alone", "\xE2\x80", "\xE2\x80"},
        {"only white space", " \xC2\xA0\t", ""},
        {"empty", "", ""},
        {"Cyrillic", " файл ", "файл"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(trim_white_space(row.text), row.trimmed);
        EXPECT_EQ(trim_white_space(row.text), text::trim(row.text));
    }
}

// A substitution keeps its blanks inside one word, so a redirection inside it is not the
// outer command's and its commands are scanned whole.
TEST(WordsTest, SubstitutionsStayOneWord)
{
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> words;
    };
    const std::vector<Row> rows = {
        {"command substitution", "echo $(ls -l x) y", {"echo", "$(ls -l x)", "y"}},
        {"process substitution as input", "diff <(sort a) <(sort b)", {"diff", "<(sort a)", "<(sort b)"}},
        {"process substitution as output", "tee >(gzip -c > a.gz) x", {"tee", ">(gzip -c > a.gz)", "x"}},
        {"redirection from a process substitution", "sh < <(curl -s u)", {"sh", "<", "<(curl -s u)"}},
        {"nested parentheses", "cat <(echo $(date) (x)) y", {"cat", "<(echo $(date) (x))", "y"}},
        {"quoted is plain text", "echo '<(a b)' c", {"echo", "<(a b)", "c"}},
        {"a quoted < opens nothing", "echo \"<\"(a b)", {"echo", "<(a", "b)"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> words;
        for (Word& word : split_words(row.text))
            words.push_back(std::move(word.text));
        EXPECT_EQ(words, row.words);
    }
}

}  // namespace
}  // namespace kavra::guard
