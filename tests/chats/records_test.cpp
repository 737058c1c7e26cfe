/*
 * Pins the text form of chat records: the exact bytes written, what the reader accepts or refuses,
 * and the same for the index, the old one-document chats and the command's JSON. Most tables go
 * through rewrite(), which reads a line and writes it back, so one expected string checks both
 * directions. The golden strings and golden_chat() describe the same chat and must be changed
 * together. The second half compares the line writer with dump_compact and checks its promise that
 * a line reads back unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "chats/records.hpp"
#include "chats/written_chats.hpp"
#include "core/text.hpp"

namespace kavra::chats {
namespace {

// The middle piece uses the delimiter j because the text `Bash(git *)"` contains `)"`, which would
// end a plain raw string early.
const std::string golden_meta =
    R"({"type":"meta","id":"c1","title":"План\nработ","providerId":"kavra","model":"m-1","pinned":true,)"
    R"j("createdAt":1700000000,"updatedAt":1700000005,"allow":["Bash(git *)"],)j"
    R"("todos":[{"content":"x","status":"done"}],"group":"g1"})";
// Record keys have a fixed order, while the keys inside the carried values (usage, blocks) come
// out sorted. `cost` is 100.0 because 1e2 is read as a floating-point number and keeps a fraction
// when written.
const std::string golden_message =
    R"({"type":"message","id":"m1","role":"assistant","content":"a/b\u001f\"q\"\tок","reasoning":"",)"
    R"("model":null,"status":"done","error":null,)"
    R"("attachments":[{"path":"/h/attachments/Xy-a.png","name":"a.png","mime":"image/png","size":12}],)"
    R"("createdAt":1700000002,"usage":{"cost":100.0,"input":3,"output":5},"blocks":[{"text":"hi","type":"text"}]})";

// The carried values are given here in another key order than in the golden lines, so the
// comparison also shows that the order they were parsed in does not reach the file.
LocalChat golden_chat()
{
    LocalChat chat;
    chat.meta.id = "c1";
    chat.meta.title = "План\nработ";
    chat.meta.provider_id = "kavra";
    chat.meta.model = "m-1";
    chat.meta.pinned = true;
    chat.meta.created_at = 1700000000;
    chat.meta.updated_at = 1700000005;
    chat.meta.allow = {"Bash(git *)"};
    chat.meta.todos = Json::parse(R"([{"status":"done","content":"x"}])");
    chat.meta.group = "g1";
    LocalMessage message;
    message.id = "m1";
    message.role = "assistant";
    message.content = "a/b\x1f\"q\"\tок";
    message.status = "done";
    message.attachments = {Attachment{"/h/attachments/Xy-a.png", "a.png", "image/png", 12}};
    message.created_at = 1700000002;
    message.usage = Json::parse(R"({"output":5,"input":3,"cost":1e2})");
    message.blocks = {Json::parse(R"({"type":"text","text":"hi"})")};
    chat.messages.push_back(message);
    return chat;
}

// Reads a line as whichever record its type names and writes it back in the normal form. A refused
// line becomes the word "unreadable", which lets a table hold failures and results in one string
// column.
std::string rewrite(std::string_view line)
{
    auto record = read_record_line(line);
    if (!record)
        return "unreadable";
    if (auto* meta = std::get_if<LocalChatMeta>(&*record))
        return meta_line(*meta);
    return message_line(std::get<LocalMessage>(*record));
}

TEST(ChatRecords, WritesTheGoldenBytes)
{
    std::string bytes = chat_file_bytes(golden_chat());
    EXPECT_EQ(bytes, golden_meta + "\n" + golden_message + "\n");
    // A fixed size catches a change made to the golden strings and the writer together. The index
    // test uses the same 570 in its stamp.
    EXPECT_EQ(bytes.size(), 570u);
}

TEST(ChatRecords, ReadingAnyKeyOrderGivesTheGoldenLine)
{
    // The type comes last, so the reader cannot rely on meeting it first. The unknown key foo is
    // dropped, and createdAt 1700000002999 is taken as milliseconds and becomes 1700000002.
    const std::string shuffled =
        R"({"foo":1,"blocks":[{"type":"text","text":"hi"}],"usage":{"output":5,"input":3,"cost":1e2},)"
        R"("createdAt":1700000002999,)"
        R"("attachments":[{"size":12,"mime":"image/png","name":"a.png","path":"/h/attachments/Xy-a.png"}],)"
        R"("error":null,"status":"done","model":null,"reasoning":"","content":"a/b\u001f\"q\"\tок",)"
        R"("role":"assistant","id":"m1","type":"message"})";
    EXPECT_EQ(rewrite(shuffled), golden_message);
    EXPECT_EQ(rewrite(golden_meta), golden_meta);
}

TEST(ChatRecords, KeepsDeleteCharacterAndSolidusRaw)
{
    LocalMessage message;
    message.id = "m";
    message.role = "user";
    message.status = "done";
    message.content = "a\x7f/b";
    EXPECT_NE(message_line(message).find("\"content\":\"a\x7f/b\""), std::string::npos);
}

TEST(ChatRecords, WritesDefaultsAndOmissions)
{
    EXPECT_EQ(rewrite(R"({"type":"meta","id":"c","allow":[],"archived":false,"cwd":null,"mode":null,"todos":null,"group":null})"),
              R"({"type":"meta","id":"c","title":"","providerId":"","model":"","pinned":false,"createdAt":0,"updatedAt":0})");
    EXPECT_EQ(rewrite(R"({"type":"message","id":"m","role":"user","status":"done"})"),
              R"({"type":"message","id":"m","role":"user","content":"","reasoning":"","model":null,"status":"done",)"
              R"("error":null,"attachments":[],"createdAt":0,"usage":null})");
}

// Each row is one line and what it becomes. A known key given twice makes the record unreadable,
// while an unknown key may repeat because it is skipped. Inside a carried value the last of the
// repeated keys wins, so {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
TEST(ChatRecords, ReaderTable)
{
    struct Row {
        const char* name;
        std::string line;
        std::string expected;  // the line written back, or "unreadable"
    };
    const std::string meta_c =
        R"({"type":"meta","id":"c","title":"","providerId":"","model":"","pinned":false,"createdAt":0,"updatedAt":0})";
    const std::string message_head = R"({"type":"message","id":"m","role":"user","content":"","reasoning":"","model":null,"status":"done","error":null,)";
    const Row rows[] = {
        {"meta with only id", R"({"type":"meta","id":"c"})", meta_c},
        {"type in other case", R"({"type":"Message","id":"m","role":"user","status":"done"})", "unreadable"},
        {"type twice", R"({"type":"message","type":"message","id":"m","role":"user","status":"done"})", "unreadable"},
        {"no status", R"({"type":"message","id":"m","role":"user"})", "unreadable"},
        {"attachment without path", R"({"type":"message","id":"m","role":"user","status":"done","attachments":[{"name":"a"}]})",
         "unreadable"},
        {"table key twice", R"({"type":"meta","id":"c","title":"a","title":"b"})", "unreadable"},
        {"second value on the line", R"({"type":"meta","id":"c"} {})", "unreadable"},
        {"bare string", R"("meta")", "unreadable"},
        {"no type", R"({"id":"c"})", "unreadable"},
        {"unknown key twice", R"({"type":"meta","id":"c","foo":1,"foo":2})", meta_c},
        {"meta holding messages", R"({"type":"meta","id":"c","messages":[1]})", meta_c},
        {"allow null", R"({"type":"meta","id":"c","allow":null})", "unreadable"},
        {"attachments null", R"({"type":"message","id":"m","role":"user","status":"done","attachments":null})", "unreadable"},
        {"sources null", R"({"type":"message","id":"m","role":"user","status":"done","sources":null})", "unreadable"},
        {"blocks null", R"({"type":"message","id":"m","role":"user","status":"done","blocks":null})", "unreadable"},
        {"size null", R"({"type":"message","id":"m","role":"user","status":"done","attachments":[{"path":"p","size":null}]})",
         message_head + R"("attachments":[{"path":"p","name":"","mime":""}],"createdAt":0,"usage":null})"},
        {"size negative", R"({"type":"message","id":"m","role":"user","status":"done","attachments":[{"path":"p","size":-1}]})",
         "unreadable"},
        {"size with fraction", R"({"type":"message","id":"m","role":"user","status":"done","attachments":[{"path":"p","size":10.0}]})",
         "unreadable"},
        {"todos empty", R"({"type":"meta","id":"c","todos":[]})",
         R"({"type":"meta","id":"c","title":"","providerId":"","model":"","pinned":false,"createdAt":0,"updatedAt":0,"todos":[]})"},
        {"todos null", R"({"type":"meta","id":"c","todos":null})", meta_c},
        {"time as text", R"({"type":"meta","id":"c","createdAt":"1700000000"})", "unreadable"},
        {"time null", R"({"type":"meta","id":"c","updatedAt":null})", "unreadable"},
        {"title null", R"({"type":"meta","id":"c","title":null})", "unreadable"},
        {"repeated key inside a carried value",
         R"({"type":"message","id":"m","role":"user","status":"done","usage":{"b":1,"a":2,"b":3}})",
         message_head + R"("attachments":[],"createdAt":0,"usage":{"a":2,"b":3}})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(rewrite(row.line), row.expected);
    }
}

// A value whose magnitude is at least 100000000000 counts as milliseconds and is divided by 1000;
// a smaller one counts as seconds. So 99999999999 stays, while 100000000000 becomes 100000000.
TEST(ChatRecords, TimesFollowTheMillisecondRule)
{
    struct Row {
        const char* value;
        std::int64_t seconds;
    };
    // Fractions are cut towards zero, so -5.5 gives -5, and results beyond the 64-bit range stop
    // at its ends. In the last row integer division would give 18446744073709551; going through a
    // double gives a number ending in 552.
    const Row rows[] = {
        {"1000000000999", 1000000000},
        {"1500000000.9", 1500000000},
        {"-5.5", -5},
        {"99999999999", 99999999999},
        {"100000000000", 100000000},
        {"-100000000000", -100000000},
        {"1000000000999.9", 1000000000},
        {"1e30", INT64_MAX},
        {"-1e30", INT64_MIN},
        {"18446744073709551615", 18446744073709552},  // a double first: 2^64 rounds up
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        auto record = read_record_line(std::string(R"({"type":"meta","id":"c","createdAt":)") + row.value + "}");
        ASSERT_TRUE(record);
        EXPECT_EQ(std::get<LocalChatMeta>(*record).created_at, row.seconds);
    }
}

// Usage is carried without being interpreted, so integers must keep their full 64-bit value and
// not pass through a double, which would round 18446744073709551615. Integer and floating forms
// stay apart: 100 remains 100, and 1e2 becomes 100.0.
TEST(ChatRecords, CarriedNumbersKeepTheirForm)
{
    struct Row {
        const char* given;
        const char* written;
    };
    const Row rows[] = {
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"1e2", "100.0"},
        {"100.0", "100.0"},
        {"100", "100"},
        {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.given);
        std::string line = rewrite(std::string(R"({"type":"message","id":"m","role":"user","status":"done","usage":)") + row.given + "}");
        // The closing brace in the pattern works because usage is the last key when a message has
        // no blocks. It also stops 100 from matching the start of 100.0.
        EXPECT_NE(line.find(std::string("\"usage\":") + row.written + "}"), std::string::npos) << line;
    }
}

TEST(ChatRecords, NestingIsLimited)
{
    // The record object and the blocks array are the first two levels.
    auto nested = [](std::size_t levels) {
        // Two levels are already there, so levels - 2 more arrays are added inside blocks:
        // nested(127) adds 125 and is the deepest line accepted.
        return R"({"type":"message","id":"m","role":"user","status":"done","blocks":[)" + std::string(levels - 2, '[')
            + std::string(levels - 2, ']') + "]}";
    };
    EXPECT_TRUE(read_record_line(nested(127)));
    EXPECT_FALSE(read_record_line(nested(128)));
    // These inputs are never closed, so they have to fail in any case. What matters is that the
    // readers return an answer for 100000 levels instead of running out of stack.
    EXPECT_FALSE(read_record_line(std::string(100000, '[')));
    EXPECT_FALSE(read_index_document(std::string(100000, '[')));
    EXPECT_FALSE(read_old_chat_document(std::string(100000, '{')));
}

TEST(ChatRecords, IndexDocument)
{
    IndexEntry entry{golden_chat().meta, Stamp{570, 1700000000123456789ULL}};
    std::string bytes = index_document_bytes({entry});
    // An index entry has the same members as the meta line without its type. The expected text is
    // therefore cut from the golden line: the opening with the type goes, then the closing brace,
    // so that the stamp can follow.
    std::string members = golden_meta.substr(std::string(R"({"type":"meta",)").size());
    members.pop_back();
    EXPECT_EQ(bytes, "[{" + members + R"(,"stamp":{"size":570,"modified":1700000000123456789}}])");
    auto read = read_index_document(bytes);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].stamp, entry.stamp);
    // Writing what was read must give the same bytes, so loading and saving an unchanged index
    // does not alter it.
    EXPECT_EQ(index_document_bytes(*read), bytes);

    struct Row {
        const char* name;
        std::string document;
        bool readable;
    };
    // One bad entry spoils the whole index: in the first row entry a is fine, but the negative
    // size in b makes the document unreadable. A missing stamp is accepted, and so are unknown
    // keys inside a stamp.
    const Row rows[] = {
        {"stamp size negative", R"([{"id":"a","stamp":{"size":1,"modified":1}},{"id":"b","stamp":{"size":-1,"modified":1}}])", false},
        {"stamp missing", R"([{"id":"a"}])", true},
        {"stamp field twice", R"([{"id":"a","stamp":{"size":1,"size":2,"modified":1}}])", false},
        {"stamp with other keys", R"([{"id":"a","stamp":{"size":1,"modified":1,"x":true}}])", true},
        {"entry key twice", R"([{"id":"a","id":"b"}])", false},
        {"not an array", R"({"id":"a"})", false},
        {"invalid UTF-8", "[{\"id\":\"a\",\"title\":\"\xff\"}]", false},
        {"text after the array", R"([] [])", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_index_document(row.document).has_value(), row.readable);
    }
    auto without_stamp = read_index_document(R"([{"id":"a"}])");
    ASSERT_TRUE(without_stamp);
    // An entry without a stamp is read with zeros in both fields, not refused.
    EXPECT_EQ((*without_stamp)[0].stamp, (Stamp{0, 0}));
}

TEST(ChatRecords, OldChatDocumentsAndTheCommandForm)
{
    // The old form is one object that holds its messages in an array. A message's type is ignored
    // there, so "whatever" does no harm, but the rules on repeated keys, null lists and trailing
    // text still apply.
    auto old = read_old_chat_document(
        R"({"id":"x","title":"t","messages":[{"type":"whatever","id":"m","role":"user","status":"done"}]})");
    ASSERT_TRUE(old);
    ASSERT_EQ(old->messages.size(), 1u);
    EXPECT_FALSE(read_old_chat_document(R"([{"id":"x"}])"));
    EXPECT_FALSE(read_old_chat_document(R"({"id":"x"} x)"));
    EXPECT_FALSE(read_old_chat_document(R"({"id":"x","messages":null})"));
    EXPECT_FALSE(read_old_chat_document(R"({"id":"x","messages":[{"id":"m","role":"user","status":"done","id":"n"}]})"));

    auto from_command = chat_from_json(Json::parse(R"({"id":"c","messages":[{"id":"m","status":"done"}]})"));
    ASSERT_FALSE(from_command);
    // The command form reports why it refused, and the text must name the missing field, not just
    // say that the chat is wrong.
    EXPECT_NE(from_command.error().message.find("role"), std::string::npos);
    EXPECT_FALSE(chat_from_json(Json::parse(R"({"id":"c","messages":null})")));

    LocalChat chat = golden_chat();
    auto round = chat_from_json(chat_to_json(chat));
    ASSERT_TRUE(round);
    EXPECT_EQ(chat_file_bytes(*round), chat_file_bytes(chat));
    // The JSON form of a meta leaves out the empty allow and the false archived but keeps pinned,
    // as the file line does.
    Json listed = meta_to_json(LocalChatMeta{.id = "c"});
    EXPECT_FALSE(listed.contains("allow"));
    EXPECT_FALSE(listed.contains("archived"));
    EXPECT_EQ(listed["pinned"], false);
}

}  // namespace
}  // namespace kavra::chats

namespace kavra::chats {
namespace {

// The hand-written writer must give exactly nlohmann's bytes for carried values, and a
// record's own strings exactly those of the repaired text.
TEST(ChatRecordWriter, CarriedValuesAreWrittenAsNlohmannWritesThem)
{
    std::string every_control;
    // Characters are appended one at a time so that the zero byte is kept; building the string
    // from a C literal would stop at it.
    for (char c = 0; c < 0x20; ++c)
        every_control += c;
    struct Row {
        const char* name;
        Json value;
    };
    // The strings put escapes and broken bytes after long plain runs, between them and at the very
    // end. Among the numbers, NaN and infinity have no JSON form and nlohmann writes them as null,
    // while -0.0 keeps its sign.
    const Row rows[] = {
        {"controls, quote, backslash, delete", Json(every_control + "\"\\/\x7f")},
        {"long plain ASCII with a late escape", Json(std::string(100, 'a') + "\n" + std::string(9, 'b'))},
        {"Cyrillic, CJK, emoji, line separator", Json("Ответ 日本 😀 \xe2\x80\xa8 end")},
        {"invalid UTF-8 inside a long run",
         Json(std::string(20, 'x') + "\xff\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82" + std::string(20, 'y'))},
        {"truncated sequence at the end", Json("abc\xd0")},
        {"invalid UTF-8 key", Json::object({{"k\xff", 1}, {"ok", "v"}})},
        {"numbers", Json::array({0, -1, std::uint64_t{18446744073709551615ULL}, std::int64_t{-9223372036854775807LL - 1},
                                 1e2, -0.0, 1.5e300, 0.1, std::nan(""), HUGE_VAL})},
        {"nested", Json::parse(R"({"b":[{"a":null,"c":true,"d":false}],"a":{},"e":[]})")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LocalMessage message;
        message.usage = row.value;
        message.blocks = {row.value};
        std::string line = message_line(message);
        std::string expected = dump_compact(row.value);
        // The character after the value is part of the pattern, so a value with extra bytes at its
        // end cannot pass. Usage is followed by a comma here because blocks are present, and
        // blocks close the record.
        EXPECT_NE(line.find("\"usage\":" + expected + ","), std::string::npos) << line;
        EXPECT_NE(line.find("\"blocks\":[" + expected + "]}"), std::string::npos) << line;
        if (row.value.is_string()) {
            message.content = row.value.get<std::string>();
            // The message's own text is repaired to valid UTF-8 first and dumped afterwards, so
            // the expected bytes are built in that order and not from the raw string.
            std::string own = dump_compact(Json(text::to_valid_utf8(message.content)));
            EXPECT_NE(message_line(message).find("\"content\":" + own + ","), std::string::npos);
        }
    }
}

// A line its writer vouches for reads back as exactly the message written; every other case
// must be reported, since the store keeps the written message instead of reading the line.
TEST(ChatRecordWriter, VouchesOnlyForLinesThatReadBackUnchanged)
{
    // The starting message is exact as it stands. Its usage is parsed from text, which makes the
    // integer 3 unsigned, just as reading the line back does.
    auto base = [] {
        LocalMessage m;
        m.id = "m1";
        m.role = "assistant";
        m.status = "done";
        m.content = "Ответ";
        m.created_at = 1700000000;
        m.usage = Json::parse(R"({"cost":1.5,"input":3})");
        m.blocks = {Json::parse(R"({"text":"hi","type":"text"})")};
        m.attachments = {Attachment{"/a/b.png", "b.png", "image/png", 12}};
        return m;
    };
    Json deep = Json::array();
    // Starting from an empty array, 130 wraps give 131 levels. With the record and its blocks
    // array that makes 133, above the 127 a line may have.
    for (int i = 0; i < 130; ++i)
        deep = Json::array({std::move(deep)});
    struct Row {
        const char* name;
        std::function<void(LocalMessage&)> change;
        bool exact;
    };
    // Each inexact row changes something that the text cannot carry. A signed 3 reads back as
    // unsigned, NaN is written as null, null usage reads back as no usage, and the time
    // 100000000000 would return as 100000000.
    const Row rows[] = {
        {"plain message", [](LocalMessage&) {}, true},
        {"negative integer and no usage", [](LocalMessage& m) { m.usage.reset(); m.blocks = {Json(-5)}; }, true},
        {"signed non-negative integer", [](LocalMessage& m) { (*m.usage)["input"] = std::int64_t{3}; }, false},
        {"not a number", [](LocalMessage& m) { (*m.usage)["cost"] = std::nan(""); }, false},
        {"null usage", [](LocalMessage& m) { m.usage = Json(nullptr); }, false},
        {"invalid UTF-8 content", [](LocalMessage& m) { m.content = "a\xff"; }, false},
        {"invalid UTF-8 attachment name", [](LocalMessage& m) { m.attachments[0].name = "\xc0"; }, false},
        {"invalid UTF-8 in a block key", [](LocalMessage& m) { m.blocks = {Json::object({{"\xfe", 1u}})}; }, false},
        {"time read as milliseconds", [](LocalMessage& m) { m.created_at = 100000000000; }, false},
        {"largest time read as seconds", [](LocalMessage& m) { m.created_at = 99999999999; }, true},
        {"nesting a line cannot hold", [&](LocalMessage& m) { m.blocks = {deep}; }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LocalMessage message = base();
        row.change(message);
        std::string line;
        bool exact = append_message_line(line, message);
        // The return value only says whether the line is exact; the bytes must match message_line
        // in either case.
        EXPECT_EQ(line, message_line(message));
        EXPECT_EQ(exact, row.exact);
        auto read = read_record_line(line);
        // The answer is also compared with a real read of the line, not just with the table, so a
        // wrong `exact` in a row would show up too. A line that cannot be read counts as not the
        // same.
        bool same = read && std::holds_alternative<LocalMessage>(*read)
            && same_message(std::get<LocalMessage>(*read), message);
        EXPECT_EQ(same, exact);

        // Settling makes the number cases exact without changing the bytes.
        LocalMessage settled = message;
        // This runs for the other rows as well, so settling must not alter the written form of a
        // message that was already exact or had broken text.
        settle_message(settled);
        EXPECT_EQ(message_line(settled), line);
    }
}

}  // namespace
}  // namespace kavra::chats
