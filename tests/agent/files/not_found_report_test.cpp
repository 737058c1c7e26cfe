/*
 * Checks the report given when an Edit's old_string is not in the file. A full report has a fixed
 * opening, the label of the closest place, numbered lines from that place and a last sentence
 * naming the difference; an empty file, text with no similar place and huge text get a message of
 * their own. The tests build a file and a slightly wrong old text, then compare the start, the end
 * or a middle part of the report. The last two tests cover the helpers that phrase indentation and
 * cut excerpts.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/tools/files/not_found_report.hpp"

namespace kavra::agent {
namespace {

// A report opens with head, the place label and shown, in that order, so tests join the three to
// check the whole opening.
const std::string head =
    "old_string не найден в файле: такого текста в нём нет. Не набирайте old_string по памяти — скопируйте его из "
    "файла. Ближе всего — ";
const std::string shown =
    ", вот как это место выглядит сейчас (номер и табуляция в начале строки — не часть текста):\n";

std::string source_lines(int count)
{
    std::string out;
    for (int i = 1; i <= count; ++i)
        out += "value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ");\n";
    return out;
}

TEST(NotFoundReport, LongOldStringShowsTwentyLinesAndTheRest)
{
    const std::string file = source_lines(200);
    // Lines 100–129 of the file with the last one remembered wrongly.
    std::string old_text;
    for (int i = 100; i < 130; ++i)
        old_text += "value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ");\n";
    old_text += "value_130 = compute(0);\n";
    const std::string report = not_found_report(file, old_text);
    // The excerpt starts one line before the place, so the reader sees 99 first although the label
    // says 100–130.
    EXPECT_TRUE(report.starts_with(head + "строки 100–130" + shown + "    99\tvalue_99 = compute(693);\n   100\t"))
        << report;
    EXPECT_NE(report.find("   118\tvalue_118 = compute(826);\n… ещё 12 строк — Read с offset 119\n"), std::string::npos)
        << report;
    EXPECT_TRUE(report.ends_with("Первое расхождение — строка 130: в файле «value_130 = compute(910);», в old_string "
                                 "«value_130 = compute(0);»."))
        << report;
}

TEST(NotFoundReport, ThirtyLinePlaceAtLine100)
{
    const std::string file = source_lines(300);
    std::string old_text;
    // The added space before each semicolon means no line matches exactly, so the place has to be
    // found by similarity. It ends at 129, which leaves 11 lines after 118.
    for (int i = 100; i < 130; ++i)
        old_text += "value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ") ;\n";
    const std::string report = not_found_report(file, old_text);
    EXPECT_NE(report.find("строки 100–129" + shown + "    99\t"), std::string::npos) << report;
    EXPECT_NE(report.find("   118\tvalue_118 = compute(826);\n… ещё 11 строк — Read с offset 119\n"), std::string::npos)
        << report;
}

TEST(NotFoundReport, Diagnoses)
{
    struct Row {
        const char* name;
        std::string file;
        std::string old_text;
        std::string expected_end;
    };
    const std::string long_line = std::string(500, 'x');
    const Row rows[] = {
        {"four spaces against a tab", "int main() {\n\treturn compute_answer();\n}\n",
         "int main() {\n    return compute_answer();\n}",
         "Отличаются только отступы: в строке 2 в файле — табуляция, а в old_string — 4 пробела."},
        {"nothing similar", "alpha beta\ngamma delta\n", "совсем другой текст здесь",
         "old_string не найден в файле, и похожего места в нём нет. Не набирайте old_string по памяти — скопируйте "
         "его из файла: прочитайте нужную часть файла (Read) и возьмите текст оттуда точно"},
        {"empty file", "", "anything", "old_string не найден: файл пуст — текст в него записывает Write"},
        {"old text runs past the end", "first line here\nsecond line here\n",
         "second line here\nthird line here\nfourth",
         "В old_string больше строк, чем осталось в файле после строки 2."},
        {"first differing character", "call(a,  b)\n", "call(a, b)\nX",
         "Первое расхождение — строка 1: в файле «call(a,  b)», в old_string «call(a, b)»."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only the end is compared, because the rows do not all share the same opening.
        const std::string report = not_found_report(row.file, row.old_text);
        EXPECT_TRUE(report.ends_with(row.expected_end)) << report;
    }
}

TEST(NotFoundReport, OneSimilarLineAnchorsThePlace)
{
    std::string file;
    for (int i = 1; i <= 100; ++i)
        file += i == 50 ? "the quick brown fox jumps\n" : "x" + std::to_string(i * 7919) + "\n";
    const std::string report = not_found_report(file, "zzz qqq\nthe quick brown fox jumps over\nyyy www");
    EXPECT_NE(report.find("Ближе всего — строки 49–51" + shown + "    48\t"), std::string::npos) << report;
}

// Where the search settles among equally good places and on text that is not plain ASCII
// with LF line ends.
TEST(NotFoundReport, ClosestPlace)
{
    struct Row {
        const char* name;
        std::string file;
        std::string old_text;
        std::string place;        // the label after "Ближе всего — "
        std::string expected_end;  // empty: not checked
    };
    // Fills the whole 2,000-character limit, so the endings alpha and omega fall outside it and
    // both lines score the same. Otherwise the later line, which ends in omega like the old text,
    // would win over the earlier one.
    const std::string wide = std::string(2000, 'x');
    const Row rows[] = {
        {"equal windows: the earlier one", "header line one\ncompute(alpha, beta);\nstore(result);\nother stuff here\n"
                                           "compute(alpha, beta);\nstore(result);\n",
         "compute(alpha, gamma);\nstore(result);", "строки 2–3", ""},
        {"equal candidates for the first line: the earlier one", "start();\nfinish(1);\nmiddle\nstart();\nfinish(1);\n",
         "start();\nfinish(2);", "строки 1–2", ""},
        {"a later candidate with a closer window", "start();\nother();\nstart();\nfinish(1);\n", "start();\nfinish(2);",
         "строки 3–4", ""},
        {"one line alone is close: the first of equal lines",
         "qqqq\nrrrr\nssss\ntttt\nneedle in haystack\nwwww\nneedle in haystack\n",
         "aaaa\nbbbb\nneedle in haystack", "строки 3–5", ""},
        {"CRLF file", "one\r\ntwo words here\r\nthree\r\n", "two words here!\r\nthree\r\n", "строки 2–3",
         "     1\tone\n     2\ttwo words here\n     3\tthree\nПервое расхождение — строка 2: в файле «two words here», "
         "в old_string «two words here!»."},
        {"Cyrillic line", "первая строка\nвторая строка текста\nтретья\n", "вторая строка тексте", "строка 2",
         "Первое расхождение — строка 2: в файле «вторая строка текста», в old_string «вторая строка тексте»."},
        {"non-ASCII white space around a line", "начало\n\xE3\x80\x80значение = 1;\xC2\xA0\nконец\n", "значение = 1;",
         "строка 2", "Отличаются только отступы: в строке 2 в файле — пробел, а в old_string — без отступа."},
        {"only the first 2,000 characters of a line count",
         "head\n" + wide + "alpha\ntail\nhead\n" + wide + "omega\ntail\n",
         "head\n" + std::string(1990, 'x') + "omegaomega\ntail", "строки 1–3", ""},
        {"repeated trigrams of a line count once", "head\nabcdzzzzzzzzzz\ntail\nhead\nabcdzzq!\ntail\n",
         "head\nabcdzz\ntail", "строки 1–3", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string report = not_found_report(row.file, row.old_text);
        // The start is compared in full, so a label with the wrong line numbers fails even when
        // the last sentence is right.
        EXPECT_TRUE(report.starts_with(head + row.place + shown)) << report;
        if (!row.expected_end.empty()) {
            EXPECT_TRUE(report.ends_with(row.expected_end)) << report;
        }
    }
}

TEST(NotFoundReport, LongLinesAreCutAndExcerptsCentred)
{
    const std::string file = "short\nprefix " + std::string(500, 'x') + "\nend\n";
    const std::string report = not_found_report(file, "prefix " + std::string(490, 'x') + "y");
    // A shown line is cut after 300 characters: the 7 of "prefix " and 293 x.
    EXPECT_NE(report.find("     2\tprefix " + std::string(293, 'x') + "…\n"), std::string::npos) << report;
    // The excerpts start 40 characters before the difference. The file has 500 - 490 = 10 more x
    // there, while the old text has its y. Each side has an ellipsis only in front, because both
    // excerpts reach the end of their line.
    EXPECT_NE(report.find("Первое расхождение — строка 2: в файле «…" + std::string(40, 'x') + std::string(10, 'x')
                          + "», в old_string «…" + std::string(40, 'x') + "y»."),
              std::string::npos)
        << report;
}

TEST(NotFoundReport, HugeTextIsNotScored)
{
    // One byte over 5 MiB (5 * 1024 * 1024 = 5242880). The message then names no place and sends
    // the reader to Grep instead.
    const std::string report = not_found_report(std::string(5242881, 'a'), "b");
    EXPECT_EQ(report, "old_string не найден в файле: такого текста в нём нет. Не набирайте old_string по памяти — "
                      "скопируйте его из файла: найдите место поиском (Grep) и прочитайте его (Read с offset)");
}

TEST(DescribeIndentation, Phrases)
{
    struct Row {
        std::string line;
        const char* text;
    };
    // Tabs are named before spaces, a single one goes without a number, and the noun follows the
    // Russian number forms. The no-break space takes two bytes but counts as one space.
    const Row rows[] = {
        {"x", "без отступа"},         {"\tx", "табуляция"},
        {"    x", "4 пробела"},       {" x", "пробел"},
        {"\t\t x", "2 табуляции и пробел"}, {"\t\t\t\t\t     x", "5 табуляций и 5 пробелов"},
        {"\xC2\xA0x", "пробел"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(describe_indentation(row.line), row.text);
    }
}

TEST(TextExcerpt, Bounds)
{
    // The second argument is a position counted in characters, not bytes, and may equal the
    // length: "ёёё" is six bytes long, yet 3 is its end. Text that fits is returned whole, without
    // ellipses.
    EXPECT_EQ(text_excerpt("abc", 1), "abc");
    const std::string cyr = std::string(200, 'a');
    // With 40 characters kept before position 100, the 100-character excerpt covers positions 60
    // to 159, so text is left out on both sides and each gets an ellipsis.
    EXPECT_EQ(text_excerpt(cyr, 100), "…" + std::string(100, 'a') + "…");
    EXPECT_EQ(text_excerpt("ёёё", 3), "ёёё");
}

}  // namespace
}  // namespace kavra::agent
