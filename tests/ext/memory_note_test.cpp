/*
 * Pins down the text form of a memory note: how its header is written, how header values and dates
 * are read back, and what a hand-written file yields when parts are absent or odd. Tables of input
 * and expected output run in loops, with SCOPED_TRACE so that a failure names its row. The tests
 * share no changing state, so their order does not matter. The last one writes values and whole
 * notes built from awkward chunks and reads them back, which ties the writer's quoting to the
 * reader's unquoting.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "ext/memory/note.hpp"

namespace kavra::ext {
namespace {

// The reader falls back to this time when the header gives no readable date. It lies before the
// 2024 dates in the rows, so a fallback is easy to tell from a parsed date.
constexpr std::int64_t file_time = 1700000000;

TEST(MemoryNoteTest, WritesTheFixedForm)
{
    MemoryNote note{"moy-lyubimyy-yazyk", "Мой любимый язык", "", "user", "Rust", 1704067200, 1704067260};
    EXPECT_EQ(note_file_text(note),
              "---\nname: moy-lyubimyy-yazyk\ntitle: Мой любимый язык\ndescription: \"\"\nmetadata:\n"
              "  type: user\n  created: 2024-01-01T00:00:00Z\n  updated: 2024-01-01T00:01:00Z\n---\n\nRust\n");
}

TEST(MemoryNoteTest, ValueWriterQuotesWhatYamlWouldReadOtherwise)
{
    // These must be quoted: words and numbers that YAML would give another type, a colon or hash
    // that would end the value, and blanks at the ends that a reader would trim away.
    for (std::string value : {"yes", "No", "3.14", "42", "1.", ".5", "1e5", "-inf", "NaN", "-x", "a: b", "a #b",
                              "ends:", "", " lead", "trail ", "~", "null", "OFF", "#tag", "'q", "\"q", "@at", "a\tb"}) {
        SCOPED_TRACE(value);
        auto written = front_matter_value(value);
        // The size check has to come first: front and back are undefined on an empty string, and a
        // lone quote would pass as both ends.
        ASSERT_GE(written.size(), 2u);
        EXPECT_EQ(written.front(), '"');
        EXPECT_EQ(written.back(), '"');
    }
    // Near misses that stay bare: a#b has no space before the hash, a:b none after the colon, and
    // 1.2.3 is not a number.
    for (std::string value : {"hello world", "Привет", "y", "a#b", "1.2.3", "e5", "a:b", "inf-x"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(front_matter_value(value), value);
    }
    // Quote, backslash, newline and the control byte 0x01 are escaped as in JSON, while 0x7f goes
    // through raw inside the quotes.
    EXPECT_EQ(front_matter_value("a\"b\\\x01\n\x7f"), "\"a\\\"b\\\\\\u0001\\n\x7f\"");
}

TEST(MemoryNoteTest, ValueReaderFollowsItsFourRules)
{
    struct Row {
        const char* name;
        std::string value;
        std::string expected;
    };
    // One row or more for each way of reading. A value that opens with a double quote is tried as
    // JSON first, and quotes are merely stripped when that fails. Inside single quotes a doubled
    // quote means one, and a single quote alone has no partner, so it stays.
    const std::vector<Row> rows = {
        {"json literal", "\"a\\tb\"", "a\tb"},
        {"broken json strips quotes", "\"\"abc\"\"x\"", "abc\"\"x"},
        {"single quotes", "'It''s'", "It's"},
        {"lone single quote", "'", "'"},
        {"comment cut", "plain # note", "plain"},
        {"hash without space kept", "a#b", "a#b"},
        {"plain", "Привет мир", "Привет мир"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(unquote_value(row.value), row.expected);
    }
    // Two quotes lead and one trails, yet only x is left, so stripping takes the whole run at each
    // end and not one matching pair.
    EXPECT_EQ(unquote_value("\"\"x\""), "x");
}

TEST(MemoryNoteTest, DatesReadAsUtcAndNeverOverflow)
{
    struct Row {
        std::optional<std::string> text;
        std::optional<std::int64_t> seconds;
    };
    // The day is checked against 31 and not against the month, so 2024-02-31 rolls over to 2
    // March, while 2024-01-32 is refused. An offset such as +03:00 does not shift the result:
    // 10:20:30 gives 1714558830 with or without it. The two rows around year 292277026596 are the
    // last second that fits in 64 bits and the first that does not, which must give nullopt and
    // not wrap.
    const std::vector<Row> rows = {
        {"2024-01-01T00:00:00Z", 1704067200},
        {"2024-02-31", 1709337600},
        {"2024-05-01T10:20:30+03:00", 1714558830},
        {"2024-05-01T10:20:30.123Z", 1714558830},
        {"2024-05-01 10:20:30", 1714558830},
        {"2024-05-01", 1714521600},
        {"86400", 86400},
        {"-5", -5},
        {"+-5", std::nullopt},
        {"2024--01-01", std::nullopt},
        {"+2024-01-01", 1704067200},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-05-01 10:20", std::nullopt},
        {"2024-05-01T24:00:00", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-00-10", std::nullopt},
        {"2024-01-32", std::nullopt},
        {"2024-01", std::nullopt},
        {"999999999999-01-01", std::nullopt},
        {"-9223372036854775808-01-01", std::nullopt},
        {"292277026596-12-04T15:30:07Z", std::numeric_limits<std::int64_t>::max()},
        {"292277026596-12-04T15:30:08Z", std::nullopt},
        {"вчера", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.value_or("<absent>"));
        EXPECT_EQ(parse_note_date(row.text), row.seconds);
    }
}

TEST(MemoryNoteTest, FormatsTheWholeSignedRange)
{
    EXPECT_EQ(format_note_date(1704067200), "2024-01-01T00:00:00Z");
    EXPECT_EQ(format_note_date(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_note_date(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(format_note_date(-62135596800), "0001-01-01T00:00:00Z");
    EXPECT_EQ(format_note_date(std::numeric_limits<std::int64_t>::max()), "292277026596-12-04T15:30:07Z");
    EXPECT_EQ(format_note_date(std::numeric_limits<std::int64_t>::min()), "-292277022657-01-27T08:29:52Z");
    // The minimum is left out of this round trip because its year is written with a minus sign,
    // and the reader refuses such a year.
    for (std::int64_t seconds : {std::int64_t{0}, std::int64_t{951782400}, std::int64_t{4102444799},
                                 std::numeric_limits<std::int64_t>::max()})
        EXPECT_EQ(parse_note_date(format_note_date(seconds)), seconds);
}

TEST(MemoryNoteTest, ReadsHandWrittenFiles)
{
    struct Row {
        const char* name;
        std::string id;
        std::string text;
        MemoryNote expected;
    };
    // The id comes from the caller, never from a name line, and a missing title is made from it:
    // my-note becomes my note. An unknown type turns into user. The updated time may not precede
    // the created one: created 2024-01-02 with updated 2024-01-01 gives 1704153600 for both.
    const std::vector<Row> rows = {
        {"no header", "my-note", "Просто текст\n\n", {"my-note", "my note", "", "user", "Просто текст", file_time, file_time}},
        {"header never closed", "x", "---\ntitle: x\n", {"x", "x", "", "user", "---\ntitle: x", file_time, file_time}},
        {"bom and crlf",
         "x",
         "\xEF\xBB\xBF---\r\ntitle: Заголовок\r\ntype: project\r\n---  \r\n\r\nтело\r\n",
         {"x", "Заголовок", "", "project", "тело", file_time, file_time}},
        {"nested wins over flat",
         "x",
         "---\ntype: reference\nmetadata:\n  type: feedback\n  created: 2024-01-01\ncreated: 2023-01-01\n---\nb",
         {"x", "x", "", "feedback", "b", 1704067200, 1704067200}},
        {"type case", "x", "---\ntype: User\n---\n", {"x", "x", "", "user", "", file_time, file_time}},
        {"unknown type", "x", "---\ntype: task\n---\n", {"x", "x", "", "user", "", file_time, file_time}},
        {"created after updated",
         "x",
         "---\ncreated: 2024-01-02\nupdated: 2024-01-01\n---\n",
         {"x", "x", "", "user", "", 1704153600, 1704153600}},
        {"quoted values",
         "x",
         "---\ntitle: 'It''s'\ndescription: plain # note\n# comment: ignored\nno colon here\n---\n",
         {"x", "It's", "plain", "user", "", file_time, file_time}},
        {"json title", "x", "---\ntitle: \"a\\tb\"\n---\n", {"x", "a\tb", "", "user", "", file_time, file_time}},
        {"nested without a section is ignored",
         "x",
         "---\n  title: hidden\nname: other\n---\n",
         {"x", "x", "", "user", "", file_time, file_time}},
        {"dates that do not read",
         "x",
         "---\ncreated: 2024-05-01 10:20\nupdated: 999999999999-01-01\n---\n",
         {"x", "x", "", "user", "", file_time, file_time}},
        {"odd dates",
         "x",
         "---\ncreated: 86400\nupdated: 2024-05-01T10:20:30+03:00\n---\n",
         {"x", "x", "", "user", "", 86400, 1714558830}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryNote note = parse_note_file(row.id, row.text, {}, file_time);
        EXPECT_EQ(note.id, row.expected.id);
        EXPECT_EQ(note.title, row.expected.title);
        EXPECT_EQ(note.description, row.expected.description);
        EXPECT_EQ(note.type, row.expected.type);
        EXPECT_EQ(note.text, row.expected.text);
        EXPECT_EQ(note.created_at, row.expected.created_at);
        EXPECT_EQ(note.updated_at, row.expected.updated_at);
    }
    // A title is looked for in the header, then in the index, and is made from the id last. The
    // first call has no header and takes the index title; the second has both and keeps its own.
    IndexTitles titles{{"my-note", "Из индекса"}};
    EXPECT_EQ(parse_note_file("my-note", "текст", titles, file_time).title, "Из индекса");
    EXPECT_EQ(parse_note_file("my-note", "---\ntitle: Своё\n---\n", titles, file_time).title, "Своё");
}

// Random values built from the chunks that trouble a YAML-like header.
std::string random_value(std::mt19937& random)
{
    // Each chunk is a whole UTF-8 sequence, so any joining of them is valid UTF-8 too.
    static const std::vector<std::string> chunks = {
        "a", "Z", "9", " ", "  ", "\t", "\n", "\r", "\x01", "\x7f", "\xc2\x85", "'", "\"", "''", "#", " #", ":",
        ": ", "-", "---", "\\", "[", "{", "~", "yes", "1.5", "e3", "Привет", "ё", "🙂", "\xe2\x80\xa8", "\xc2\xa0", "%",
    };
    std::uniform_int_distribution<std::size_t> count(0, 8);
    std::uniform_int_distribution<std::size_t> pick(0, chunks.size() - 1);
    std::string value;
    // The count is drawn once, as the loop starts, and may be 0, so the empty string is among the
    // values tested.
    for (std::size_t i = count(random); i > 0; --i)
        value += chunks[pick(random)];
    return value;
}

TEST(MemoryNoteTest, WrittenValuesAndNotesReadBack)
{
    // The fixed seed repeats the same engine sequence in every run, so a failing round can be
    // reproduced.
    std::mt19937 random(20240101);
    for (int round = 0; round < 3000; ++round) {
        std::string value = random_value(random);
        SCOPED_TRACE(testing::PrintToString(value));
        // Trimming stands between writer and reader as it would for a header line. A value with
        // blanks at its ends survives because the writer put it in quotes.
        ASSERT_EQ(unquote_value(text::trim(front_matter_value(value))), value);
    }
    const char* types[] = {"user", "feedback", "project", "reference"};
    for (int round = 0; round < 500; ++round) {
        MemoryNote note;
        note.id = "id-" + std::to_string(round);
        // The added letter keeps the title from being empty and from ending in a blank.
        note.title = std::string(text::trim(random_value(random))) + "t";
        note.description = random_value(random);
        note.type = types[round % 4];
        // The inner --- line shows that a body may hold the header's closing mark without being
        // cut there. The text is trimmed because the reader trims the body as well.
        note.text = std::string(text::trim(random_value(random) + "---\n" + random_value(random)));
        // From the year 1 on: earlier years are written with a minus sign, which no reader takes.
        note.created_at = static_cast<std::int64_t>(random()) * 40 - 62135596800;
        // Built on top of created_at because the reader would raise an earlier updated time and
        // break the comparison.
        note.updated_at = note.created_at + static_cast<std::int64_t>(random() % 100000);
        SCOPED_TRACE(note_file_text(note));
        MemoryNote read = parse_note_file(note.id, note_file_text(note), {}, 0);
        EXPECT_EQ(read.title, note.title);
        EXPECT_EQ(read.description, note.description);
        EXPECT_EQ(read.type, note.type);
        EXPECT_EQ(read.text, note.text);
        EXPECT_EQ(read.created_at, note.created_at);
        EXPECT_EQ(read.updated_at, note.updated_at);
    }
}

}  // namespace
}  // namespace kavra::ext
