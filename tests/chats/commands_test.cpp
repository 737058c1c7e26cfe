/*
 * Drives the local chat commands through an app harness and checks the replies, the emitted events
 * and the files left under the chats folder. A test invokes a command by name with JSON arguments,
 * then reads the outcome, which carries either a result or an error text. Some tests write chat
 * files by hand to reach states that a save would not produce, and some reach into the app's
 * shared state to attach a running message or inspect read stamps. Order matters within a test,
 * since later steps rely on the files and events left by earlier ones.
 */
#include <gtest/gtest.h>

#include <functional>

#include "agent/agent.hpp"
#include "agent/tools/read_stamps.hpp"
#include "host/app.hpp"
#include "chats/commands.hpp"
#include "chats/records.hpp"
#include "chats/running_message.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::chats {
namespace {

using kavra::test::AppHarness;
using kavra::test::read_file;
using kavra::test::write_file;

// Stands in for a live run: chat "c" has its message "run" in progress and any other id has none.
// The save test gives its second message the id "run" so that the two meet.
class FakeRunningMessages final : public RunningMessages {
public:
    std::optional<std::string> running_msg(std::string_view chat_id) const override
    {
        if (chat_id == "c")
            return "run";
        return std::nullopt;
    }
    void chat_deleted(std::string_view) override {}
};

// Holds only the fields these tests need. The role cannot be dropped, because a save refuses a
// message without it.
Json message(const std::string& id, const std::string& content)
{
    return Json{{"id", id}, {"role", "assistant"}, {"status", "done"}, {"content", content}};
}

class ChatCommandsTest : public ::testing::Test {
protected:
    // Only builds the path and creates nothing, so tests can use it to check that the folder was
    // never made.
    std::filesystem::path chats() { return harness_.home() / "chats"; }
    // Keeps the payloads of chats:changed as dumped JSON text, in the order the harness reports
    // the events, so a count of 3 reads as "3".
    std::vector<std::string> chat_events()
    {
        std::vector<std::string> names;
        for (const auto& [name, payload] : harness_.events()) {
            if (name == "chats:changed")
                names.push_back(payload.dump());
        }
        return names;
    }
    // Returns the chat ids in the order the command lists them, which lets callers compare order
    // as well as content.
    std::vector<std::string> listed(Json args)
    {
        auto outcome = harness_.invoke("local_chats_list", std::move(args));
        // EXPECT is needed here because a fatal ASSERT cannot be used in a function that returns a
        // value. The result is therefore checked again before it is dereferenced.
        EXPECT_TRUE(outcome.ok()) << outcome.error.value_or("");
        std::vector<std::string> ids;
        if (outcome.ok()) {
            for (const auto& meta : *outcome.result)
                ids.push_back(meta["id"].get<std::string>());
        }
        return ids;
    }

    // GoogleTest builds a new fixture for each test, so events and chats do not carry over from
    // one test to the next.
    AppHarness harness_;
};

TEST_F(ChatCommandsTest, SavesGetsListsAndDeletes)
{
    // The times go in as milliseconds, one of them a floating-point number, and come back as whole
    // seconds: 1e12 becomes 1000000000. The trailing 999 shows that the fraction is cut off, since
    // rounding would turn 1700000000999 into 1700000001.
    Json chat = {{"id", "c1"},       {"title", "Первый"}, {"createdAt", 1e12}, {"updatedAt", 1700000000999LL},
                 {"pinned", false},  {"todos", Json::array({1})},
                 {"messages", Json::array({message("m1", "ответ")})}};
    auto saved = harness_.invoke("local_chat_save", {{"chat", chat}});
    ASSERT_TRUE(saved.ok()) << saved.error.value_or("");
    EXPECT_EQ(*saved.result, nullptr);
    // A chat with no title or messages is accepted. Its tiny updatedAt makes it the older of the
    // two, and the listings below expect it second.
    ASSERT_TRUE(harness_.invoke("local_chat_save", {{"chat", {{"id", "c2"}, {"updatedAt", 5}}}}).ok());

    auto got = harness_.invoke("local_chat_get", {{"id", "c1"}});
    ASSERT_TRUE(got.ok()) << got.error.value_or("");
    EXPECT_EQ((*got.result)["createdAt"], 1000000000);
    EXPECT_EQ((*got.result)["updatedAt"], 1700000000);
    EXPECT_EQ((*got.result)["todos"], Json::array({1}));
    EXPECT_EQ((*got.result)["messages"][0]["content"], "ответ");
    EXPECT_EQ((*got.result)["messages"][0]["model"], nullptr);
    // Uses contains because operator[] on a mutable Json would insert a null for an absent key
    // instead of reporting that it is absent.
    EXPECT_FALSE(got.result->contains("allow"));

    // A missing query, a null one and one made only of spaces all mean no filter, so both chats
    // are listed.
    for (Json args : {Json::object(), Json{{"q", nullptr}}, Json{{"q", "   "}}}) {
        SCOPED_TRACE(args.dump());
        EXPECT_EQ(listed(args), (std::vector<std::string>{"c1", "c2"}));
    }
    // The capitals match the lower-case text in the message of c1. Its title does not hold the
    // word, so the hit has to come from the content.
    EXPECT_EQ(listed({{"q", "ОТВЕТ"}}), std::vector<std::string>{"c1"});

    auto deleted = harness_.invoke("local_chat_delete", {{"id", "c1"}});
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(*deleted.result, nullptr);
    EXPECT_EQ(harness_.invoke("local_chat_get", {{"id", "c1"}}).error, "чат не найден — возможно, его удалили");
    // This id is refused as invalid, which is a different error from the one for a well-formed id
    // whose chat is gone.
    EXPECT_EQ(harness_.invoke("local_chat_get", {{"id", "Index"}}).error, "недопустимый id чата");
    // Saves and deletes made through the commands leave chats:changed unsent.
    EXPECT_TRUE(chat_events().empty());
}

// A saved chat is announced to every page with the window that saved it; a refused save is not.
TEST_F(ChatCommandsTest, ASavedChatIsAnnouncedWithTheWindowThatSavedIt)
{
    ASSERT_TRUE(harness_.invoke("local_chat_save", {{"chat", {{"id", "q1"}, {"title", "Вопрос"}}}}, std::nullopt, "quick").ok());
    EXPECT_FALSE(harness_.invoke("local_chat_save", {{"chat", {{"id", "../x"}}}}, std::nullopt, "quick").ok());
    std::vector<Json> saved;
    for (const auto& [name, payload] : harness_.events()) {
        if (name == "chat:saved")
            saved.push_back(payload);
    }
    // Comparing the whole list also proves that the refused save of "../x" added no event of its
    // own.
    EXPECT_EQ(saved, (std::vector<Json>{Json{{"id", "q1"}, {"window", "quick"}}}));
}

TEST_F(ChatCommandsTest, BrokenChatFileCanOnlyBeDeleted)
{
    // Neither line is a valid JSON record, so the file exists but yields no chat.
    write_file(chats() / "b.jsonl", "garbage\n{\n");
    EXPECT_EQ(harness_.invoke("local_chat_get", {{"id", "b"}}).error, "файл чата повреждён");
    EXPECT_EQ(harness_.invoke("local_chat_save", {{"chat", {{"id", "b"}}}}).error, "файл чата повреждён");
    // The refused save must leave the bytes as they were, because overwriting them would destroy
    // whatever could still be recovered by hand.
    EXPECT_EQ(read_file(chats() / "b.jsonl"), "garbage\n{\n");
    auto deleted = harness_.invoke("local_chat_delete", {{"id", "b"}});
    ASSERT_TRUE(deleted.ok()) << deleted.error.value_or("");
    EXPECT_EQ(*deleted.result, nullptr);
    EXPECT_FALSE(std::filesystem::exists(chats() / "b.jsonl"));
}

TEST_F(ChatCommandsTest, SaveArgumentErrorsWriteNothing)
{
    struct Row {
        const char* name;
        Json args;
        // Words the error must contain besides the fixed prefix, so that it points to the field at
        // fault.
        std::vector<std::string> mentions;
    };
    // An explicit null is not the same as an absent field: chats without messages or createdAt are
    // saved elsewhere in these tests, while a null in either place is refused here.
    const Row rows[] = {
        {"message without role", {{"chat", {{"id", "c"}, {"messages", {{{"id", "m"}, {"status", "done"}}}}}}}, {"`chat`", "role"}},
        {"createdAt null",
         {{"chat", {{"id", "c"}, {"messages", {{{"id", "m"}, {"role", "user"}, {"status", "done"}, {"createdAt", nullptr}}}}}}},
         {"`chat`", "createdAt"}},
        {"createdAt as text", {{"chat", {{"id", "c"}, {"createdAt", "1"}}}}, {"`chat`", "createdAt"}},
        {"messages null", {{"chat", {{"id", "c"}, {"messages", nullptr}}}}, {"`chat`", "messages"}},
        {"no chat", Json::object(), {"`chat`", "missing"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto outcome = harness_.invoke("local_chat_save", row.args);
        ASSERT_TRUE(outcome.error);
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the error begins with this prefix.
        EXPECT_EQ(outcome.error->rfind("invalid args `chat` for command `local_chat_save`", 0), 0u) << *outcome.error;
        for (const auto& word : row.mentions)
            EXPECT_NE(outcome.error->find(word), std::string::npos) << *outcome.error;
    }
    // Even the folder is absent, so the arguments are refused before anything on disk is touched.
    EXPECT_FALSE(std::filesystem::exists(chats()));
}

TEST_F(ChatCommandsTest, ListingAnUnreadableFolderFails)
{
    // A folder that does not exist yet counts as having no chats, and listing does not create it.
    EXPECT_TRUE(listed(Json::object()).empty());
    EXPECT_FALSE(std::filesystem::exists(chats()));

    // An ordinary file in the folder's place makes the path exist but impossible to list, without
    // depending on file permissions.
    write_file(chats(), "a file");
    ::testing::internal::CaptureStderr();
    auto outcome = harness_.invoke("local_chats_list", Json::object());
    // Ends the capture before the assertions, since a failed ASSERT would leave the test with
    // stderr still redirected.
    std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->rfind("не удалось прочитать ", 0), 0u) << *outcome.error;
    // The error returned to the page is also logged with a prefix. Exact equality means it is
    // logged once and nothing else is printed.
    EXPECT_EQ(errors, "локальные чаты: " + *outcome.error + "\n");
}

TEST_F(ChatCommandsTest, SaveDuringARunKeepsTheRunsMessageAndRules)
{
    Json disk = {{"id", "c"}, {"allow", {"disk rule"}}, {"messages", {message("u", "вопрос"), message("run", "на диске")}}};
    ASSERT_TRUE(harness_.invoke("local_chat_save", {{"chat", disk}}).ok());

    // Attached only after the first save, so that the disk copy is written as sent, with no run in
    // progress.
    harness_.app().state<RunningMessageSource>().attach(std::make_shared<FakeRunningMessages>());
    Json sent = {{"id", "c"}, {"allow", {"sent rule"}}, {"messages", {message("u", "вопрос"), message("run", "из окна")}}};
    ASSERT_TRUE(harness_.invoke("local_chat_save", {{"chat", sent}}).ok());
    auto got = harness_.invoke("local_chat_get", {{"id", "c"}});
    ASSERT_TRUE(got.ok());
    // The live run owns its message, so the window's older or different copy must not replace the
    // one on disk. The same goes for the chat's allow rules.
    EXPECT_EQ((*got.result)["messages"][1]["content"], "на диске");
    EXPECT_EQ((*got.result)["allow"], Json::array({"disk rule"}));

    // Another chat has no live run: its rules are stored as sent.
    sent["id"] = "d";
    // Saved twice on purpose: the first call creates the file and the second meets an existing
    // one, and the sent rules must hold in both cases.
    ASSERT_TRUE(harness_.invoke("local_chat_save", {{"chat", sent}}).ok());
    ASSERT_TRUE(harness_.invoke("local_chat_save", {{"chat", sent}}).ok());
    EXPECT_EQ((*harness_.invoke("local_chat_get", {{"id", "d"}}).result)["allow"], Json::array({"sent rule"}));
}

// A chat's read stamps live as long as the chat: deleting chats one after another, each
// with files read in it, leaves the agent runtime holding nothing for them.
TEST_F(ChatCommandsTest, DeletingChatsReleasesTheirReadStamps)
{
    auto& agent = harness_.app().state<agent::Agent>();
    ASSERT_TRUE(harness_.invoke("local_chat_save", {{"chat", {{"id", "kept"}}}}).ok());
    agent.read_stamps("kept")->record("/tmp/kept.txt", std::nullopt);
    // The baseline is taken with the stamps of "kept" already present, so later counts must return
    // to this number and not to zero.
    const std::size_t resting = agent.read_stamps_count();

    for (int i = 0; i < 50; ++i) {
        const std::string id = "c" + std::to_string(i);
        ASSERT_TRUE(harness_.invoke("local_chat_save", {{"chat", {{"id", id}}}}).ok());
        // What the start of a run in the chat does, then a file read in it.
        agent.read_stamps(id)->record("/tmp/read-" + std::to_string(i) + ".txt", std::nullopt);
        ASSERT_TRUE(harness_.invoke("local_chat_delete", {{"id", id}}).ok());
    }
    EXPECT_EQ(agent.read_stamps_count(), resting);
    // The other chat keeps its stamps: they still count in its next run.
    EXPECT_TRUE(agent.read_stamps("kept")->contains("/tmp/kept.txt"));

    struct Row {
        const char* name;
        const char* chat;   // whose read stamps exist
        bool saved;         // whether its file exists before the delete
        bool held_by_run;   // a live run holds the stamps through the delete
    };
    // The middle row shows that a delete succeeds and releases the stamps even when there is no
    // chat file to remove.
    const Row rows[] = {
        {"a chat with a file", "with-file", true, false},
        {"a chat whose file is already gone", "no-file", false, false},
        {"a chat whose run still holds its stamps", "live", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.saved)
            ASSERT_TRUE(harness_.invoke("local_chat_save", {{"chat", {{"id", row.chat}}}}).ok());
        auto held = agent.read_stamps(row.chat);
        held->record("/tmp/x.txt", std::nullopt);
        // Dropping this pointer leaves only what the agent itself holds. In the live row it stays,
        // as it would while a run is using the stamps.
        if (!row.held_by_run)
            held.reset();
        ASSERT_TRUE(harness_.invoke("local_chat_delete", {{"id", row.chat}}).ok());
        // The agent forgets the chat at once and does not wait for the run to let go of its
        // pointer.
        EXPECT_EQ(agent.read_stamps_count(), resting);
        // A delete detaches the stamps without clearing them, so a run that still holds them keeps
        // seeing what it has read.
        if (held)
            EXPECT_TRUE(held->contains("/tmp/x.txt"));
        // A chat made again under the same id starts with nothing read.
        EXPECT_FALSE(agent.read_stamps(row.chat)->contains("/tmp/x.txt"));
        // The lookup above asked for stamps under the deleted id again, so this second delete
        // clears them before the next row compares its count with the baseline.
        ASSERT_TRUE(harness_.invoke("local_chat_delete", {{"id", row.chat}}).ok());
    }
    EXPECT_EQ(agent.read_stamps_count(), resting);
}

// A chat whose every field is set, with an answer of a few megabytes that needs escapes.
LocalChat full_chat()
{
    LocalChat chat;
    chat.meta.id = "long";
    chat.meta.title = "Длинный \"ответ\"";
    chat.meta.provider_id = "p";
    chat.meta.model = "m";
    chat.meta.created_at = 1'700'000'000;
    chat.meta.updated_at = 1'700'000'100;
    chat.meta.cwd = "/work/проект";
    chat.meta.allow = {"Bash(git *)"};
    chat.meta.todos = Json::array({Json{{"text", "шаг"}, {"done", false}}});
    chat.meta.group = "g";
    LocalMessage question;
    question.id = "u1";
    question.role = "user";
    question.content = "Почему сборка падает?";
    question.status = "done";
    question.attachments = {Attachment{"/home/a/лог.txt", "лог.txt", "text/plain", 12}};
    LocalMessage answer;
    answer.id = "a1";
    answer.role = "assistant";
    answer.reasoning = "думаю\n";
    answer.model = "m";
    answer.status = "error";
    answer.error = "обрыв";
    answer.created_at = 1'700'000'050;
    answer.usage = Json{{"input", 1000}, {"output", 2'000'000}};
    answer.sources = {Json{{"url", "https://example.org/"}, {"title", "Пример"}}};
    answer.blocks = {Json{{"type", "tool_result"}, {"content", std::string(100'000, 'r')}}};
    // Mixes characters JSON must escape (quotes, backslash, tab, line feed and a control byte)
    // with multi-byte text that may stand as it is. The space after \x01 ends the hex escape,
    // which would otherwise take in the following c.
    const std::string piece = "Строка с \"кавычками\", \\ и\tтабуляцией; \x01 control, emoji 😀\n";
    // Appends whole pieces until the size in bytes reaches the limit, so no multi-byte character
    // is cut in half.
    while (answer.content.size() < 3'000'000)
        answer.content += piece;
    chat.messages = {question, answer};
    return chat;
}

// The reply of local_chat_get moves the chat's texts from the file into the answer instead of
// copying them: the text the page gets must be the one the chat's plain reply form gives.
TEST_F(ChatCommandsTest, GetAnswersALongChatAsItsPlainReplyForm)
{
    const LocalChat chat = full_chat();
    const std::string expected = chat_to_json(chat).dump();

    LocalChat renamed = chat;
    renamed.meta.id = "repeats";
    // An earlier version of the answer under the same message id "a1", shorter and without blocks.
    LocalMessage early = renamed.messages[1];
    early.content = "первая версия";
    early.blocks.clear();
    LocalChatMeta old_meta = renamed.meta;
    old_meta.title = "старое";
    // The file holds old meta, question, early answer, new meta, full answer. The later line for
    // the same record must win, so the reply has the new title and two messages, not three.
    const std::string repeats = meta_line(old_meta) + "\n" + message_line(renamed.messages[0]) + "\n" +
                                message_line(early) + "\n" + meta_line(renamed.meta) + "\n" +
                                message_line(renamed.messages[1]) + "\n";

    struct Row {
        const char* name;
        std::string id;
        // Puts the chat on disk and runs only when its row is reached. Since it returns void it
        // may use ASSERT, but a failure there leaves just the lambda, not the test.
        std::function<void()> put;
        std::string expected;
    };
    const Row rows[] = {
        {"file written outside the program", "long",
         [&] { write_file(chats() / "long.jsonl", chat_file_bytes(chat)); }, expected},
        {"chat saved by this program", "saved",
         [&] {
             Json sent = chat_to_json(chat);
             sent["id"] = "saved";
             auto saved = harness_.invoke("local_chat_save", {{"chat", sent}});
             ASSERT_TRUE(saved.ok()) << saved.error.value_or("");
         },
         [&] {
             // This lambda is called on the spot to build the expected text, which differs from
             // the first row's only by the id.
             LocalChat saved = chat;
             saved.meta.id = "saved";
             return chat_to_json(saved).dump();
         }()},
        {"repeated meta and message lines", "repeats", [&] { write_file(chats() / "repeats.jsonl", repeats); },
         chat_to_json(renamed).dump()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.put();
        // The second reading shows that moving the texts into the first reply took nothing away
        // from the next one.
        for (int reading = 0; reading < 2; ++reading) {
            auto got = harness_.invoke("local_chat_get", {{"id", row.id}});
            ASSERT_TRUE(got.ok()) << got.error.value_or("");
            // Compares inside EXPECT_TRUE so that a mismatch does not print two texts of several
            // megabytes.
            EXPECT_TRUE(got.result->dump() == row.expected) << "reading " << reading;
        }
    }
}

TEST_F(ChatCommandsTest, ChatsChangedCarriesTheCount)
{
    // A count of zero sends nothing, so only the 3 from the next call appears among the events.
    emit_chats_changed(harness_.app(), 0);
    emit_chats_changed(harness_.app(), 3);
    EXPECT_EQ(chat_events(), std::vector<std::string>{"3"});
}

}  // namespace
}  // namespace kavra::chats
