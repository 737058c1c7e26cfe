/*
 * Checks how stored chat history becomes the conversation sent to a language model: attachments
 * turn into text or images, stored blocks into messages with roles, and tool calls get distinct
 * ids and an answer each. Most tests are tables of rows, where SCOPED_TRACE puts the row's name
 * into a failure. Attachments and screenshots come from an in-memory map instead of the disk, and
 * results are flattened to one string so that a row can hold its whole expected outcome. The small
 * helpers come first, then tests of the separate conversion steps, then tests of the complete
 * build, which joins those steps. The Russian strings are compared exactly, so a change of wording
 * in the library has to be repeated here.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/json.hpp"
#include "llm/attachment_block.hpp"
#include "llm/base64.hpp"
#include "llm/chat_messages.hpp"
#include "llm/image_mime.hpp"
#include "llm/stored_blocks.hpp"

namespace kavra::llm {
namespace {

// The full eight-byte PNG signature. The sniffing test cuts it to seven bytes to show that a part
// of it is not enough.
const std::string kPngHeader("\x89PNG\r\n\x1a\n", 8);

// Makes bytes that pass for a PNG by signature alone; the padding is not image data. A size below
// 8 would cut the signature itself, so callers ask for at least that much.
std::string png(std::size_t size)
{
    std::string bytes = kPngHeader;
    bytes.resize(size, 'x');
    return bytes;
}

Attachment file(std::string name, std::string mime = "text/plain", std::string path = "")
{
    // Braces evaluate their items from left to right, so the default path is built from the name
    // before the name is moved away. With no path given, "a.txt" is found under "/att/a.txt". The
    // recorded size stays 0, so the size limits tested below can only be reached through the bytes
    // themselves.
    return Attachment{path.empty() ? "/att/" + name : path, std::move(name), std::move(mime), 0};
}

// The record kept under "image" in a tool result. Its name is fixed, so rows tell screenshots
// apart by path alone.
Json screenshot_json(const std::string& path)
{
    return Json{{"path", path}, {"name", "shot.png"}, {"mime", "image/png"}, {"size", 1}};
}

// Attachment files by path; a path that is missing reads as "no such file", and one listed in
// `failing` fails with its text.
struct FakeFiles {
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> failing;

    // The returned function keeps a pointer to this object, so the object must outlive it and stay
    // where it is. Paths are looked up at the time of the call, so files added after the reader
    // was made are still found.
    ReadAttachment reader()
    {
        return [this](const Attachment& a) -> Result<std::optional<std::string>> {
            // Failures are looked up first, so a path in both maps fails. An error and an empty
            // optional are different outcomes: an error stops the whole build, while a file that
            // is not there only leaves a note in the text.
            if (auto f = failing.find(a.path); f != failing.end())
                return Error(f->second);
            auto it = files.find(a.path);
            if (it == files.end())
                return std::optional<std::string>();
            return std::optional<std::string>(it->second);
        };
    }
};

// Reduces both forms to a string, so one table can expect either. The contents of an image are
// lost here; its type and data are checked in the test after the table.
std::string text_of(const AttachmentForm& form)
{
    const auto* s = std::get_if<std::string>(&form);
    return s ? *s : "<image>";
}

struct FormCase {
    const char* name;
    Attachment attachment;
    // No value stands for a file that was not found, which differs from a file that exists and is
    // empty.
    std::optional<std::string> bytes;
    std::string expected;  // "<image>" for an Image block
};

TEST(AttachmentBlock, RendersFilesAndNotes)
{
    // Exactly at the limit, so adding a single "a" in the rows below crosses it.
    const std::string plain_limit(kMaxInlineTextBytes, 'a');
    // Small files are judged by their bytes: a PNG signature makes an image even under text/plain,
    // and valid UTF-8 without a NUL is text even under application/octet-stream. Past the text
    // limit the stored MIME type picks the note, "too large" for text types and "not supported"
    // for others. The fence is one backquote longer than the longest run inside and at least three
    // long: a run of four gives five, so the content cannot close its own fence.
    const FormCase cases[] = {
        {"text of exactly 512 KiB is inlined", file("a.txt"), plain_limit, "Файл «a.txt»:\n```\n" + plain_limit + "\n```"},
        {"one byte more, a text MIME type", file("a.json", "application/json"), plain_limit + "a",
         "[файл «a.json» больше 512 КБ — не отправлен]"},
        {"one byte more, a binary MIME type", file("a.bin", "application/octet-stream"), plain_limit + "a",
         "[файл «a.bin» не поддерживается этим провайдером]"},
        {"large yaml named by its MIME type", file("c", "application/x-yaml"), plain_limit + "a", "[файл «c» больше 512 КБ — не отправлен]"},
        {"four backquotes need a fence of five", file("f.md"), "a````b", "Файл «f.md»:\n`````\na````b\n`````"},
        {"no backquotes, a fence of three", file("f.md"), "plain", "Файл «f.md»:\n```\nplain\n```"},
        {"byte-order mark and trailing line ends dropped", file("w.txt"), "\xEF\xBB\xBFline\r\n\n", "Файл «w.txt»:\n```\nline\n```"},
        {"the stored MIME type plays no part for small files", file("x.bin", "application/octet-stream"), "text",
         "Файл «x.bin»:\n```\ntext\n```"},
        {"a NUL byte is not text", file("n.dat"), std::string("a\0b", 3), "[файл «n.dat» не поддерживается этим провайдером]"},
        {"invalid UTF-8 is not text", file("u.dat"), "a\xC3", "[файл «u.dat» не поддерживается этим провайдером]"},
        {"image of exactly 20 MiB", file("p.png", "text/plain"), png(kMaxImageBytes), "<image>"},
        {"image one byte larger", file("p.png", "image/png"), png(kMaxImageBytes + 1), "[картинка «p.png» больше 20 МБ — не отправлена]"},
        {"missing file", file("gone.txt"), std::nullopt, "[файл «gone.txt» не найден]"},
        {"blank name", file(" \t"), std::nullopt, "[файл «файл» не найден]"},
        {"blank name in the inline header", file("  "), "x", "Файл «файл»:\n```\nx\n```"},
        {"name trimmed", file("  a.txt "), "x", "Файл «a.txt»:\n```\nx\n```"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A view into the row's own string, which lives through the call. It is set only when the
        // row has bytes, so that "missing" does not turn into "empty".
        std::optional<std::string_view> bytes;
        if (row.bytes)
            bytes = *row.bytes;
        EXPECT_EQ(text_of(attachment_block(row.attachment, bytes)), row.expected);
    }
}

TEST(AttachmentBlock, ImageTypeComesFromTheBytes)
{
    // Three signature bytes and four letters make seven. Both the name and the stored MIME type
    // claim PNG, so a result of image/jpeg can only come from the bytes.
    const std::string jpeg("\xFF\xD8\xFFrest", 7);
    AttachmentForm form = attachment_block(file("photo.png", "image/png"), jpeg);
    // Has to be an ASSERT: std::get on the wrong alternative would throw in the lines that follow.
    ASSERT_TRUE(std::holds_alternative<Image>(form));
    EXPECT_EQ(std::get<Image>(form).media_type, "image/jpeg");
    EXPECT_EQ(std::get<Image>(form).data, base64_encode(jpeg));
}

TEST(Base64, StandardAlphabetWithPadding)
{
    EXPECT_EQ(base64_encode(""), "");
    // One, two and three input bytes give two, one and no padding characters.
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    // The 24 bits split into the six-bit values 62, 63, 62, 63, which reaches the two characters
    // where the standard and the URL-safe alphabets differ.
    EXPECT_EQ(base64_encode("\xfb\xff\xbf"), "+/+/");
}

TEST(SniffImageMime, RecognisesOnlyFullSignatures)
{
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<std::string_view> expected;
    };
    // The four bytes after RIFF are a length and do not take part in the match. They are non-zero
    // here because a string built from a literal ends at the first NUL, which would cut off the
    // WEBP mark.
    const Row rows[] = {
        {"png", kPngHeader, "image/png"},
        {"png cut short", kPngHeader.substr(0, 7), std::nullopt},
        {"jpeg", "\xFF\xD8\xFF", "image/jpeg"},
        {"gif87a", "GIF87a", "image/gif"},
        {"gif89a", "GIF89a", "image/gif"},
        {"gif other", "GIF90a", std::nullopt},
        {"webp", "RIFF\x01\x02\x03\x04WEBP", "image/webp"},
        {"riff without webp", "RIFF\x01\x02\x03\x04WAVE", std::nullopt},
        {"webp cut short", "RIFF\x01\x02\x03\x04WEB", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sniff_image_mime(row.bytes), row.expected);
    }
}

// Takes the text of a JSON array and splits it into its elements. The parse result is used without
// a check, so the literal must be valid JSON.
std::vector<Json> blocks(const char* json)
{
    Json array = *parse_json(json);
    return std::vector<Json>(array.begin(), array.end());
}

// Gives strings such as "user[Text:q;]assistant[ToolUse:a/A/{};]". Each block ends with a
// semicolon, so the order of blocks and the borders between messages are compared too. For images
// only the media type is shown, not the data.
std::string dump(const std::vector<LlmMessage>& messages)
{
    // A readable form of the messages for comparisons: role and block kinds with their text.
    std::string out;
    for (const auto& m : messages) {
        out += m.role == Role::user ? "user[" : "assistant[";
        for (const auto& b : m.blocks) {
            // A block kind without a branch in this chain would print nothing and go unnoticed in
            // comparisons, so a new kind needs a branch of its own.
            if (const auto* t = std::get_if<Text>(&b))
                out += "Text:" + t->text + ";";
            else if (const auto* i = std::get_if<Image>(&b))
                out += "Image:" + i->media_type + ";";
            else if (const auto* th = std::get_if<Thinking>(&b))
                out += "Thinking:" + th->thinking + "/" + th->signature + ";";
            else if (const auto* u = std::get_if<ToolUse>(&b))
                out += "ToolUse:" + u->id + "/" + u->name + "/" + dump_compact(u->input) + ";";
            else if (const auto* r = std::get_if<ToolResult>(&b))
                out += "ToolResult:" + r->tool_use_id + "/" + r->content + (r->is_error ? "/error" : "") + ";";
            else if (const auto* s = std::get_if<Server>(&b))
                out += "Server:" + dump_compact(s->block) + ";";
        }
        out += "]";
    }
    return out;
}

struct StoredCase {
    const char* name;
    const char* blocks;
    std::string expected;
};

TEST(ToLlmMessages, ConvertsStoredBlocks)
{
    // One stored answer can become several messages, because results and notes belong to the user
    // role and the rest to the assistant: text, call, result, text gives assistant, user,
    // assistant. Type names are matched by case, so "Text" is an unknown type and passes whole as
    // a Server block, while an empty or numeric type is skipped. Objects are printed with sorted
    // keys, which puts "summary" before "type".
    const StoredCase cases[] = {
        {"text, call, result, text",
         R"([{"type":"text","text":"a"},{"type":"tool_use","id":"t1","name":"Read","input":{"p":1}},
             {"type":"tool_result","tool_use_id":"t1","content":"ok"},{"type":"text","text":"b"}])",
         "assistant[Text:a;ToolUse:t1/Read/{\"p\":1};]user[ToolResult:t1/ok;]assistant[Text:b;]"},
        {"blank result becomes (пусто)", R"([{"type":"tool_result","tool_use_id":"t","content":" ","is_error":true}])",
         "user[ToolResult:t/(пусто)/error;]"},
        {"result content as an array", R"([{"type":"tool_result","tool_use_id":"t","content":["a",{"text":"b"},{"x":1},2]}])",
         "user[ToolResult:t/ab;]"},
        {"members of the wrong type take defaults",
         R"([{"type":"tool_use","id":5,"name":null,"input":[1]},{"type":"thinking","thinking":"r"}])",
         "assistant[ToolUse://{};Thinking:r/;]"},
        {"unknown and compaction blocks pass whole", R"([{"type":"web_search_tool_result","x":1},{"type":"compaction","summary":"s"}])",
         "assistant[Server:{\"type\":\"web_search_tool_result\",\"x\":1};Server:{\"summary\":\"s\",\"type\":\"compaction\"};]"},
        {"blocks without a usable type are skipped", R"([1,{"text":"x"},{"type":""},{"type":7},{"type":"Text","text":"y"}])",
         "assistant[Server:{\"text\":\"y\",\"type\":\"Text\"};]"},
        {"note without reasoning, not written", R"([{"type":"note","text":"stop"}])", "user[Text:stop;]"},
        {"note written, no reasoning", R"([{"type":"note","text":"N","wrote":true,"reasoning":"  "}])",
         "user[Text:Дополнение, которое я отправил, пока ты отвечал:\nN\n\nУчти его и продолжи ответ с того места, где остановился: "
         "начало ответа выше, не повторяй его.;]"},
        {"note not written, with reasoning", R"([{"type":"note","text":"N","reasoning":" R \n"}])",
         "user[Text:Дополнение, которое я отправил, пока ты отвечал:\nN\n\nУчти его и продолжи.\n\nТвои рассуждения до дополнения "
         "(продолжай их, не начинай заново):\n<рассуждения>\nR\n</рассуждения>;]"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new context for each row, so that no row sees the effect of an earlier one. It needs
        // no reader, as these blocks carry no screenshots.
        ScreenshotContext context;
        auto messages = to_llm_messages(blocks(row.blocks), context);
        ASSERT_TRUE(messages.has_value());
        EXPECT_EQ(dump(*messages), row.expected);
    }
}

TEST(ToLlmMessages, ScreenshotOutcomes)
{
    // One file for each outcome: a readable image, a file whose bytes have no image signature, and
    // one whose reading fails. The "missing" row uses a path that is in neither map.
    FakeFiles files;
    files.files["/shots/ok.png"] = png(40);
    files.files["/shots/junk.png"] = "not an image";
    files.failing["/shots/bad.png"] = "вложение «shot.png»: Permission denied";
    auto result_with = [](const std::string& path) {
        return Json{{"type", "tool_result"}, {"tool_use_id", "c"}, {"content", "done"}, {"image", screenshot_json(path)}};
    };
    struct Row {
        const char* name;
        Json block;
        std::string expected;
    };
    // A screenshot that can be sent follows the result as a label naming the call and an image.
    // One that is missing or unreadable adds a line to the result's own text instead, so the model
    // still learns of it. An image record that is not an object is ignored without a note.
    const Row rows[] = {
        {"sent", result_with("/shots/ok.png"), "user[ToolResult:c/done;Text:Снимок к результату вызова c:;Image:image/png;]"},
        {"missing", result_with("/shots/none.png"), "user[ToolResult:c/done\n[снимок не найден];]"},
        {"not an image", result_with("/shots/junk.png"), "user[ToolResult:c/done\n[снимок не читается];]"},
        {"record that is no attachment", Json{{"type", "tool_result"}, {"tool_use_id", "c"}, {"content", "done"}, {"image", "x"}},
         "user[ToolResult:c/done;]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScreenshotContext context{files.reader(), 0, 0};
        auto messages = to_llm_messages({row.block}, context);
        ASSERT_TRUE(messages.has_value());
        EXPECT_EQ(dump(*messages), row.expected);
    }

    ScreenshotContext context{files.reader(), 0, 0};
    // A read failure fails the whole conversion, although the text block before it was fine, and
    // the reader's message comes through unchanged.
    auto failed = to_llm_messages({Json{{"type", "text"}, {"text", "a"}}, result_with("/shots/bad.png")}, context);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "вложение «shot.png»: Permission denied");
}

TEST(CloseDanglingToolUses, AnswersUnansweredCalls)
{
    const ToolResult stopped{"", "Не выполнено: ответ остановили раньше.", true};
    // The call stands in the last message, so there is no user message to hold its answer and a
    // new one is appended.
    std::vector<LlmMessage> last_call{LlmMessage{Role::user, {Text{"q"}}},
                                      LlmMessage{Role::assistant, {Text{"a"}, ToolUse{"x", "X", Json::object()}}}};
    close_dangling_tool_uses(last_call);
    EXPECT_EQ(dump(last_call),
              "user[Text:q;]assistant[Text:a;ToolUse:x/X/{};]user[ToolResult:x/Не выполнено: ответ остановили раньше./error;]");

    // Only b has an answer. The made-up answers for a and c go into the existing user message
    // ahead of its contents, in the order of the calls, giving a, c, b and then the text; no
    // message is added.
    std::vector<LlmMessage> partly{
        LlmMessage{Role::assistant, {ToolUse{"a", "A", Json::object()}, ToolUse{"b", "B", Json::object()}, ToolUse{"c", "C", Json::object()}}},
        LlmMessage{Role::user, {ToolResult{"b", "rb", false}, Text{"more"}}},
        LlmMessage{Role::assistant, {Text{"fine"}}}};
    close_dangling_tool_uses(partly);
    EXPECT_EQ(dump(partly),
              "assistant[ToolUse:a/A/{};ToolUse:b/B/{};ToolUse:c/C/{};]user[ToolResult:a/Не выполнено: ответ остановили раньше./error;"
              "ToolResult:c/Не выполнено: ответ остановили раньше./error;ToolResult:b/rb;Text:more;]assistant[Text:fine;]");
}

// Without stored JSON the message has no blocks and its content alone counts, as for a plain text
// message.
ChatMessage message(std::string role, std::string content, std::vector<Attachment> attachments = {}, const char* stored = nullptr)
{
    ChatMessage m{std::move(role), std::move(content), std::move(attachments), {}};
    if (stored)
        m.blocks = blocks(stored);
    return m;
}

TEST(CompactedHistory, KeepsSystemSummaryAndLaterBlocks)
{
    // The assistant message holds two compactions and the last one decides: "old", "first" and
    // "mid" all disappear, and S becomes the summary.
    std::vector<ChatMessage> history{
        message("system", "rules"),
        message("user", "old question"),
        message("assistant", "", {file("a.txt")},
                R"([{"type":"text","text":"old"},{"type":"compaction","summary":"first"},{"type":"text","text":"mid"},
                    {"type":"compaction","summary":"S"},{"type":"text","text":"after"}])"),
        message("system", "late rules"),
        message("user", "new"),
    };
    auto out = compacted_history(history);
    // Two system messages in front, the summary as a user message, the rest of the compacted
    // answer, and the two messages that came after it: 2 + 1 + 1 + 2 = 6.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0].content, "rules");
    EXPECT_EQ(out[1].content, "late rules");
    EXPECT_EQ(out[2].role, "user");
    EXPECT_EQ(out[2].content, "Резюме предыдущей части разговора (контекст сжат):\n\nS");
    EXPECT_EQ(out[3].role, "assistant");
    EXPECT_EQ(out[3].content, "");
    EXPECT_EQ(out[3].attachments.size(), 1u);
    // Stops the test before the index below if the list is empty. Only the block behind the last
    // compaction remains, while the message keeps its attachments.
    ASSERT_EQ(out[3].blocks.size(), 1u);
    EXPECT_EQ(out[3].blocks[0]["text"], "after");
    EXPECT_EQ(out[4].content, "late rules");
    EXPECT_EQ(out[5].content, "new");

    // Nothing follows this compaction, so no assistant message is left over. The summary is a
    // number, not a string, and reads as empty, which leaves the heading alone.
    std::vector<ChatMessage> at_end{message("assistant", "", {}, R"([{"type":"text","text":"x"},{"type":"compaction","summary":7}])")};
    auto cut = compacted_history(at_end);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].content, "Резюме предыдущей части разговора (контекст сжат):\n\n");

    // Without a compaction block both messages stay.
    std::vector<ChatMessage> none{message("user", "a"), message("assistant", "b")};
    EXPECT_EQ(compacted_history(none).size(), 2u);
}

struct BuildCase {
    const char* name;
    std::vector<ChatMessage> messages;
    std::string expected;  // dump of the messages, or "error: {text}"
};

TEST(BuildChatMessages, BuildsTheConversation)
{
    // A picture, a text file and a file that fails to read; names used in the rows but absent
    // here, such as gone.txt, count as missing.
    FakeFiles files;
    files.files["/att/pic.png"] = png(20);
    files.files["/att/notes.txt"] = "hello\n";
    files.failing["/att/locked.txt"] = "вложение «locked.txt» больше 50 МБ";
    const std::string note =
        "Дополнение, которое я отправил, пока ты отвечал:\nwait\n\nУчти его и продолжи ответ с того места, где остановился: "
        "начало ответа выше, не повторяй его.";

    // Neighbouring messages of one role are merged, also when an empty message between them was
    // dropped: "a", blank, "b" gives one user message with two texts. Attachment texts stand
    // before the content and are joined to it by a blank line, and the content keeps its own
    // spaces. An unknown role is quoted in the error up to 20 characters, so a 25-letter one ends
    // in an ellipsis after "t". In the last row the closing result is placed before the note's
    // text.
    const BuildCase cases[] = {
        {"image without text", {message("user", "", {file("pic.png")})}, "user[Text:;Image:image/png;]"},
        {"blank text, missing files",
         {message("user", "  ", {file("gone.txt"), file("lost.md")})},
         "user[Text:[файл «gone.txt» не найден]\n\n[файл «lost.md» не найден];]"},
        {"attachment texts before the content", {message("user", " hi ", {file("notes.txt")})},
         "user[Text:Файл «notes.txt»:\n```\nhello\n```\n\n hi ;]"},
        {"two user messages merge", {message("user", "a"), message("user", "b", {file("pic.png")})},
         "user[Text:a;Text:b;Image:image/png;]"},
        {"empty messages are dropped", {message("user", "a"), message("assistant", "  "), message("user", "b")}, "user[Text:a;Text:b;]"},
        {"role trimmed", {message(" user ", "x")}, "user[Text:x;]"},
        {"role case matters", {message("User", "x")}, "error: неизвестная роль сообщения «User»"},
        {"long role cut", {message("abcdefghijklmnopqrstuvwxy", "x")}, "error: неизвестная роль сообщения «abcdefghijklmnopqrst…»"},
        {"nothing to send", {message("system", "only"), message("assistant", "")}, "error: нет сообщений для отправки"},
        {"unreadable attachment", {message("user", "x", {file("locked.txt")})}, "error: вложение «locked.txt» больше 50 МБ"},
        {"assistant blocks win over content",
         {message("user", "q"), message("assistant", "ignored", {file("pic.png")}, R"([{"type":"text","text":"from blocks"}])")},
         "user[Text:q;]assistant[Text:from blocks;]"},
        {"dangling call closed after a note",
         {message("user", "q"),
          message("assistant", "", {}, R"([{"type":"tool_use","id":"k","name":"K","input":{}},{"type":"note","text":"wait","wrote":true}])")},
         "user[Text:q;]assistant[ToolUse:k/K/{};]user[ToolResult:k/Не выполнено: ответ остановили раньше./error;Text:" + note + ";]"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto conversation = build_chat_messages(row.messages, std::nullopt, ChatMessageSources{files.reader(), {}});
        // Success and failure are turned into one string, so a row can expect either. The error is
        // read only when there is no conversation.
        EXPECT_EQ(conversation ? dump(conversation->messages) : "error: " + conversation.error().message, row.expected);
    }
}

// Stored answers may repeat a server's call ids (numbered afresh each turn, or empty): what is
// sent gives every call an id of its own and keeps each result with its call.
TEST(BuildChatMessages, EveryCallIsSentUnderAnIdOfItsOwn)
{
    auto use = [](const char* id, const char* name) {
        return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Json::object()}};
    };
    auto result = [](const char* id, const char* text) {
        return Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}};
    };
    // Unlike message(), takes blocks already built as JSON, so that rows can be put together from
    // use() and result().
    auto answer = [](std::vector<Json> blocks) {
        ChatMessage m{"assistant", "", {}, {}};
        m.blocks = std::move(blocks);
        return m;
    };
    const ChatMessage q{"user", "q", {}, {}};
    // The first call with an id keeps it; later ones get a suffix counted from 2 that is free
    // among all the ids in the conversation. With x used twice and x_2 belonging to a later call,
    // the second x becomes x_3. An empty id is built on "call", giving call_2 and call_3. Results
    // that share an id go to the calls in order, so "ra" belongs to the first and "rb" to the
    // second.
    const BuildCase cases[] = {
        {"unique ids stay",
         {q, answer({use("a", "A"), result("a", "ra"), use("b", "B"), result("b", "rb")})},
         "user[Text:q;]assistant[ToolUse:a/A/{};]user[ToolResult:a/ra;]assistant[ToolUse:b/B/{};]user[ToolResult:b/rb;]"},
        {"an id reused by the next turn",
         {q, answer({use("call_0", "A"), result("call_0", "ra"), use("call_0", "B"), result("call_0", "rb")})},
         "user[Text:q;]assistant[ToolUse:call_0/A/{};]user[ToolResult:call_0/ra;]"
         "assistant[ToolUse:call_0_2/B/{};]user[ToolResult:call_0_2/rb;]"},
        {"an id reused by a later answer, the new id free of every id sent",
         {q, answer({use("x", "A"), result("x", "ra")}), q,
          answer({use("x", "B"), result("x", "rb"), use("x_2", "C"), result("x_2", "rc")})},
         "user[Text:q;]assistant[ToolUse:x/A/{};]user[ToolResult:x/ra;Text:q;]assistant[ToolUse:x_3/B/{};]"
         "user[ToolResult:x_3/rb;]assistant[ToolUse:x_2/C/{};]user[ToolResult:x_2/rc;]"},
        {"empty ids in one turn, answered in order",
         {q, answer({use("", "A"), use("", "B"), result("", "ra"), result("", "rb")})},
         "user[Text:q;]assistant[ToolUse:call_2/A/{};ToolUse:call_3/B/{};]user[ToolResult:call_2/ra;ToolResult:call_3/rb;]"},
        {"one id twice in one turn",
         {q, answer({use("t", "A"), use("t", "B"), result("t", "ra"), result("t", "rb")})},
         "user[Text:q;]assistant[ToolUse:t/A/{};ToolUse:t_2/B/{};]user[ToolResult:t/ra;ToolResult:t_2/rb;]"},
        {"a renamed call left unanswered is closed under its new id",
         {q, answer({use("c", "A"), result("c", "ra"), use("c", "B")})},
         "user[Text:q;]assistant[ToolUse:c/A/{};]user[ToolResult:c/ra;]assistant[ToolUse:c_2/B/{};]"
         "user[ToolResult:c_2/Не выполнено: ответ остановили раньше./error;]"},
        {"characters no API takes are left out of a new id",
         {q, answer({use("fn:1", "A"), result("fn:1", "ra"), use("fn:1", "B"), result("fn:1", "rb")})},
         "user[Text:q;]assistant[ToolUse:fn:1/A/{};]user[ToolResult:fn:1/ra;]assistant[ToolUse:fn1_2/B/{};]"
         "user[ToolResult:fn1_2/rb;]"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Default sources are enough here, since these rows have neither attachments nor
        // screenshots to read.
        auto conversation = build_chat_messages(row.messages, std::nullopt, ChatMessageSources{});
        EXPECT_EQ(conversation ? dump(conversation->messages) : "error: " + conversation.error().message, row.expected);
    }
}

// A run builds its conversation again for every step with the ids of the last one at hand, so
// that only new calls' ids are checked. Whatever the calls did since (a new call reusing an
// id, an id gone empty, an earlier call changed or taken back, a compaction cutting calls off),
// each step gives what building it afresh gives.
TEST(BuildChatMessages, IdsKeptFromStepToStepGiveWhatAFreshBuildGives)
{
    // One call and its result per id, and a compaction block where an id is "|".
    auto answer = [](std::vector<std::string> ids) {
        ChatMessage m{"assistant", "", {}, {}};
        for (const auto& id : ids) {
            if (id == "|") {
                m.blocks.push_back(Json{{"type", "compaction"}, {"summary", "сводка"}});
                continue;
            }
            m.blocks.push_back(Json{{"type", "tool_use"}, {"id", id}, {"name", "Read"}, {"input", Json::object()}});
            // The result's text carries the stored id, so a result attached to a call with another
            // stored id shows up in the dump even after renaming.
            m.blocks.push_back(Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "r" + id}});
        }
        return m;
    };
    struct Row {
        const char* name;
        std::vector<std::vector<std::string>> steps;  // the answer's call ids at each step
    };
    // Each list is the whole answer at that step, not what was added to it. Going from x, y to y,
    // y is a hard case: the first call now owns y, so the second, which was sent as y a step
    // earlier, has to be renamed.
    const Row rows[] = {
        {"calls of their own added", {{"a"}, {"a", "b"}, {"a", "b", "c"}}},
        {"a new call reuses an earlier id", {{"a", "b"}, {"a", "b", "a"}, {"a", "b", "a", "c"}}},
        {"a new call with no id", {{"a"}, {"a", ""}, {"a", "", "b"}}},
        {"an earlier call takes a later call's id", {{"x", "y"}, {"y", "y"}}},
        {"a call taken back and another put in its place", {{"a", "b"}, {"a", "c"}, {"a", "c", "b"}}},
        {"ids of their own again after a rename", {{"a"}, {"a", "a"}, {"a", "b"}}},
        {"fewer calls, then one that reuses a dropped id", {{"a", "b", "c"}, {"a"}, {"a", "c"}, {"a", "c", "c"}}},
        {"a compaction cuts earlier calls off", {{"a", "b"}, {"a", "b", "|", "a"}, {"a", "b", "|", "a", "b", "a"}}},
    };
    const ChatMessage q{"user", "q", {}, {}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One set of ids per row, carried through all its steps. Declared inside the step loop it
        // would start empty each time, and both builds would then be the same.
        SentToolIds sent;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const std::vector<ChatMessage> messages{q, answer(row.steps[i])};
            // Only this build gets the remembered ids. The next one works from the messages alone
            // and serves as the reference.
            auto kept = build_chat_messages(messages, std::nullopt, ChatMessageSources{}, &sent);
            auto fresh = build_chat_messages(messages, std::nullopt, ChatMessageSources{});
            // Both must have succeeded before they are dereferenced below.
            ASSERT_TRUE(kept.has_value() && fresh.has_value());
            EXPECT_EQ(dump(kept->messages), dump(fresh->messages));
        }
    }
}

TEST(BuildChatMessages, SendsOnlyTheThreeNewestScreenshots)
{
    FakeFiles files;
    std::string stored = "[";
    for (int i = 1; i <= 5; ++i) {
        const std::string path = "/shots/" + std::to_string(i) + ".png";
        files.files[path] = png(16);
        // Writes the call and the comma that separates it from its result, which the next line
        // adds. The comma in front is left out for the first pair, so the finished text is a valid
        // JSON array.
        stored += (i > 1 ? "," : "") + std::string(R"({"type":"tool_use","id":"c)") + std::to_string(i) + R"(","name":"Shot","input":{}},)";
        stored += dump_compact(Json{{"type", "tool_result"}, {"tool_use_id", "c" + std::to_string(i)}, {"content", "r"}, {"image", screenshot_json(path)}});
    }
    stored += "]";
    auto conversation = build_chat_messages({message("user", "go"), message("assistant", "", {}, stored.c_str())}, std::nullopt,
                                            ChatMessageSources{files.reader(), {}});
    ASSERT_TRUE(conversation.has_value());
    const auto& messages = conversation->messages;
    // The opening user message plus a call and a result for each of five screenshots: 1 + 5 * 2 =
    // 11. The result of call i therefore stands at index 2 * i.
    ASSERT_EQ(messages.size(), 11u);
    // The two oldest screenshots are replaced by a line in the result saying they are outdated;
    // the results themselves are still sent.
    EXPECT_EQ(dump({messages[2]}), "user[ToolResult:c1/r\n[снимок не отправлен — устарел];]");
    EXPECT_EQ(dump({messages[4]}), "user[ToolResult:c2/r\n[снимок не отправлен — устарел];]");
    for (int i = 3; i <= 5; ++i) {
        const std::string id = "c" + std::to_string(i);
        // The index comes to 2 * i, so 6, 8 and 10 for the three newest.
        EXPECT_EQ(dump({messages[2 * i - 2 + 2]}), "user[ToolResult:" + id + "/r;Text:Снимок к результату вызова " + id + ":;Image:image/png;]");
    }
}

TEST(BuildChatMessages, ComposesTheSystemText)
{
    struct Row {
        const char* name;
        std::optional<std::string> memory;
        std::optional<std::string> own;
        std::vector<ChatMessage> extra;
        std::optional<std::string> expected;
    };
    // Memory text comes first and is taken as it is, so its own line end plus the blank-line
    // separator gives three line breaks before "own". The user's own text and system messages are
    // trimmed, and blank ones add neither text nor separator. With no part left the system text is
    // absent, not an empty string.
    const Row rows[] = {
        {"nothing", std::nullopt, std::nullopt, {}, std::nullopt},
        {"blank own text", std::nullopt, " \n", {}, std::nullopt},
        {"own text trimmed", std::nullopt, "  be brief \n", {}, "be brief"},
        {"memory first", "## Memory\nnotes\n", " own ", {}, "## Memory\nnotes\n\n\nown"},
        {"system messages after", "M", std::nullopt, {message("system", "  one "), message("system", " ")}, "M\n\none"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<ChatMessage> messages = row.extra;
        // A conversation with only system messages is refused as having nothing to send, so each
        // row needs a user message to build at all.
        messages.push_back(message("user", "q"));
        ChatMessageSources sources;
        const auto memory = row.memory;
        // Captures a copy, so the function does not depend on the row. Returning no value means
        // there is no memory text.
        sources.memory_context = [memory] { return memory; };
        auto conversation = build_chat_messages(messages, row.own, sources);
        ASSERT_TRUE(conversation.has_value());
        EXPECT_EQ(conversation->system, row.expected);
    }
}

TEST(ChatMessageReader, ReadsAndRefuses)
{
    // The unknown "id" member is ignored rather than refused.
    auto full = chat_message_from_json(*parse_json(
        R"({"role":"user","content":"c","attachments":[{"path":"/p","name":"n","mime":"m","size":3}],"blocks":[{"type":"x"}],"id":"skip"})"));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->role, "user");
    ASSERT_EQ(full->attachments.size(), 1u);
    EXPECT_EQ(full->attachments[0].path, "/p");
    EXPECT_EQ(full->attachments[0].name, "n");
    EXPECT_EQ(full->attachments[0].mime, "m");
    EXPECT_EQ(full->attachments[0].size, 3u);
    EXPECT_EQ(full->blocks.size(), 1u);

    struct Row {
        const char* name;
        const char* json;
        const char* error;
    };
    // Errors name the kind of value found, the kind expected and the field concerned. The rows
    // with bad blocks or attachments also lack "content", yet the error is about the bad field, so
    // a missing content is not what gets reported there. A bad attachment is reported under
    // "attachments" as a whole, without naming the missing path.
    const Row rows[] = {
        {"no role", R"({"content":"c"})", "missing field `role` of struct ChatMessage"},
        {"numeric content", R"({"role":"user","content":5})", "invalid type: integer `5`, expected a string (`content` of struct ChatMessage)"},
        {"blocks not an array", R"({"role":"user","blocks":{}})", "invalid type: map, expected a sequence (`blocks` of struct ChatMessage)"},
        {"attachment without a path", R"({"role":"user","attachments":[{"name":"n"}]})",
         "invalid type: map, expected struct Attachment (`attachments` of struct ChatMessage)"},
        {"not an object", "[]", "invalid type: sequence, expected struct ChatMessage"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = chat_message_from_json(*parse_json(row.json));
        // The error may be read only after the failure is certain, so this check has to stop the
        // test.
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message, row.error);
    }
}

}  // namespace
}  // namespace kavra::llm
