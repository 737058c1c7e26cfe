/*
 * Checks the text matching behind Edit: finding the old text, removing the line numbers Read puts
 * in front of lines, and handling CRLF. Matching tries to be forgiving about line ends and
 * trailing white space but not about leading white space or ambiguity. These are plain functions
 * on strings, so no file is needed.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/tools/files/edit_match.hpp"

namespace kavra::agent {
namespace {

TEST(FindEditMatch, Table)
{
    using Kind = EditMatch::Kind;
    struct Row {
        const char* name;
        std::string text;
        std::string old_text;
        std::string new_text;
        bool replace_all;
        Kind kind;
        std::string result;
    };
    // `result` holds the new text or, for a refusal, the message. "aaaa" with "aa" gives "bb"
    // because the search goes on after each match instead of one character later. The replacement
    // goes in as given: in the row where "a\nb\n" takes the CRLF of its last line with it, the
    // plain line feed of "X\n" stays.
    const Row rows[] = {
        {"exact", "a b c", "b", "X", false, Kind::replaced, "a X c"},
        {"three occurrences refused", "x x x", "x", "y", false, Kind::refused,
         "old_string встречается 3 раз — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: true"},
        {"three occurrences all replaced", "x x x", "x", "y", true, Kind::replaced, "y y y"},
        {"occurrences never overlap", "aaaa", "aa", "b", true, Kind::replaced, "bb"},
        {"CRLF file, LF old text", "one\r\ntwo\r\nthree\r\n", "one\ntwo", "1\r\n2", false, Kind::replaced,
         "1\r\n2\r\nthree\r\n"},
        {"trailing spaces in the file: whole lines replaced", "a\nkeep   \nb\t\nc\n", "keep\nb", "new", false,
         Kind::replaced, "a\nnew\nc\n"},
        {"old text ending in a line feed takes the line end", "a  \r\nb\r\nc\r\n", "a\nb\n", "X\n", false,
         Kind::replaced, "X\nc\r\n"},
        {"leading white space must agree", "  a\n", "a \n", "b", false, Kind::not_found, ""},
        {"line match ambiguity says so", "x \ny\nx\t\ny\n", "x\ny", "z", false, Kind::refused,
         "old_string встречается 2 раз (без учёта пробелов в концах строк) — добавьте окружающий текст, чтобы "
         "вхождение было одно, или replace_all: true"},
        {"line match replace_all", "x \ny\nx\t\ny\n", "x\ny", "z", true, Kind::replaced, "z\nz\n"},
        {"blank old lines never match", "a\n\n", " \n", "b", false, Kind::not_found, ""},
        {"more old lines than file lines", "a\n", "a\nb\nc", "x", false, Kind::not_found, ""},
        {"not found", "abc", "xyz", "q", false, Kind::not_found, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const EditMatch match = find_edit_match(row.text, row.old_text, row.new_text, row.replace_all);
        EXPECT_EQ(match.kind, row.kind);
        // The text of a failed search is left unchecked, so the empty results in those rows
        // promise nothing.
        if (row.kind != Kind::not_found) {
            EXPECT_EQ(match.text, row.result);
        }
    }
}

TEST(StripReadLineNumbers, Table)
{
    struct Row {
        const char* name;
        std::string text;
        std::optional<std::string> result;
    };
    // No value means the text does not count as Read's output. One tab goes with the number, so
    // the indentation of "  second" survives, and CRLF becomes a line feed. Numbers may skip, as
    // from 10 to 12, but must rise, and a single unnumbered line that is not empty rejects the
    // whole text.
    const Row rows[] = {
        {"Read's layout", "     1\tfirst\r\n     2\t  second", "first\n  second"},
        {"gaps and empty lines", "    10\ta\n\n    12\tb\n", "a\n\nb\n"},
        {"bare numbers", "3\tx\n4\ty", "x\ny"},
        {"numbers must rise", "     2\ta\n     2\tb", std::nullopt},
        {"a line without a number", "     1\ta\nplain", std::nullopt},
        {"no tab", "     1 a", std::nullopt},
        {"only empty lines", "\n\n", std::nullopt},
        {"a tab before digits", "\t1\ta", std::nullopt},
        {"overflowing number", "99999999999999999999999\ta", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(strip_read_line_numbers(row.text), row.result);
    }
}

TEST(Crlf, DetectionAndConversion)
{
    // CRLF wins when it ends at least half of the lines: 1 of 2 is enough, 1 of 3 is not, and a
    // text without line feeds is not CRLF.
    EXPECT_FALSE(uses_crlf("a\nb\n"));
    EXPECT_FALSE(uses_crlf(""));
    EXPECT_TRUE(uses_crlf("a\r\nb\n"));  // one of two: half counts
    EXPECT_FALSE(uses_crlf("a\r\nb\nc\n"));
    EXPECT_TRUE(uses_crlf("a\r\n"));
    // Existing CRLF pairs stay as they are, so converting mixed text does not double the carriage
    // return.
    EXPECT_EQ(to_crlf("a\nb\r\nc"), "a\r\nb\r\nc");
    EXPECT_EQ(to_crlf("\r\n\n"), "\r\n\r\n");
}

}  // namespace
}  // namespace kavra::agent
