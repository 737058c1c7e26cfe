/*
 * Checks that chat search finds message content whatever way the JSON file spells it, and that the
 * quick test on raw file bytes never hides a real match. The first test writes a chat file by hand
 * and searches through the store, so the quick look and the record reading work together. The
 * second calls the filter alone, where a yes means only that the file is worth reading.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chats/chat_store.hpp"
#include "chats/content_filter.hpp"
#include "core/text.hpp"
#include "support/temp_dir.hpp"

namespace kavra::chats {
namespace {

using kavra::test::TempDir;
using kavra::test::write_file;

// Joins the text in unescaped so that the caller's escapes reach the file exactly as written, so
// the content must already be valid inside a JSON string. Reasoning follows content directly,
// which the row spanning two strings relies on.
std::string message_with_raw_content(const std::string& id, const std::string& json_content,
                                     const std::string& reasoning = "")
{
    return R"({"type":"message","id":")" + id + R"(","role":"user","status":"done","content":")" + json_content
        + R"(","reasoning":")" + reasoning + "\"}\n";
}

// Searches go through a quick look at the whole file before its records are read; these
// contents, written by another hand with escapes, must still be found, and only by content.
TEST(ContentSearch, FindsContentHoweverItIsWritten)
{
    struct Row {
        const char* name;
        std::string content;  // as it stands in the file, escapes and all
        std::string query;
        bool found;
        std::string reasoning = "";
    };
    // Some rows turn on case rules: Σ may become σ or, at the end of a word, ς, and İ becomes i
    // plus a combining dot. In "across two strings" the query does occur in the raw bytes, but
    // only by running from content into reasoning, so it must not count.
    const Row rows[] = {
        {"escaped Cyrillic capitals", R"(\u041a\u0412\u0410\u0417\u0410\u0420)", "квазар", true},
        {"line feed escape before the word", R"(first\nКвазар)", "квазар", true},
        {"escaped surrogate pair", R"(\ud83d\ude00x)", "\xF0\x9F\x98\x80X", true},
        {"final sigma, query in capitals", "ΟΔΟΣ", "ΟΔΟΣ", true},
        {"final sigma, query lower-cased", "ΟΔΟΣ", "οδος", true},
        {"dotted capital I", "İstanbul", "i\xCC\x87stanbul", true},
        {"escaped quotation marks", R"(say \"hi\")", "\"hi\"", true},
        {"escaped reverse solidus", R"(C:\\dir)", "c:\\dir", true},
        {"only in reasoning", "nothing", "квазар", false, "квазар"},
        {"across two strings", "abc", "c\",\"reasoning\":\"d", false, "def"},
        {"absent", "Hello", "world", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder for each row keeps the previous row's chat out of the listing.
        TempDir home;
        // The title contains none of the queries, so a hit can come only from the message.
        write_file(home.path() / "chats" / "c.jsonl",
                   R"({"type":"meta","id":"c","title":"untitled"})" "\n"
                       + message_with_raw_content("m", row.content, row.reasoning));
        auto store = LocalChats::open(home.path());
        auto listed = store->list(row.query);
        ASSERT_TRUE(listed) << listed.error().message;
        EXPECT_EQ(listed->size(), row.found ? 1u : 0u);
    }
}

TEST(ContentSearch, FilterRefusesOnlyFilesWithoutTheText)
{
    // The filter is given the query already lower-cased, while the file text may be in any case.
    ContentFilter filter(text::to_lower("Квазар"));
    EXPECT_TRUE(filter.may_match(R"({"content":"Большой КВАЗАР"})"));
    // A byte that is not valid UTF-8 must not cause the file to be skipped.
    EXPECT_TRUE(filter.may_match("{\"content\":\"\xff квазар\"}"));
    // The extra letter in the middle breaks the match, so a near miss is refused without reading
    // the records.
    EXPECT_FALSE(filter.may_match(R"({"content":"квазиар"})"));
    EXPECT_FALSE(filter.may_match(""));
}

}  // namespace
}  // namespace kavra::chats
