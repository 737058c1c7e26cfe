/*
 * Tests the chat store on real folders: which files count as chats, what bytes it writes, how a
 * save is merged with the chat on disk, how the index follows the files, and which attachments a
 * deletion may remove. Tests often write chat files past the store, act through LocalChats, then
 * check both the result and the files left behind. A counting file layer sits between store and
 * disk; its before hook can fail or pause a chosen access, which gives the fault and locking tests
 * their timing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <condition_variable>
#include <future>
#include <thread>

#include "chats/chat_store.hpp"
#include "chats/counting_chat_files.hpp"
#include "chats/fast_temp_dir.hpp"
#include "support/temp_dir.hpp"

namespace kavra::chats {
namespace {

using kavra::test::read_file;
using kavra::test::TempDir;
using kavra::test::write_file;
using Op = test::CountingChatFiles::Op;

// The defaults describe a finished user message; a test that needs another role, status or blocks
// changes the field afterwards.
LocalMessage make_message(std::string id, std::string content, std::int64_t created = 0)
{
    LocalMessage message;
    message.id = std::move(id);
    message.role = "user";
    message.status = "done";
    message.content = std::move(content);
    message.created_at = created;
    return message;
}

// Times default to 0, so chats made without them tie in the sort and are listed in id order.
LocalChat make_chat(std::string id, std::string title = "t", std::int64_t updated = 0, std::int64_t created = 0)
{
    LocalChat chat;
    chat.meta.id = std::move(id);
    chat.meta.title = std::move(title);
    chat.meta.updated_at = updated;
    chat.meta.created_at = created;
    return chat;
}

// Keeps the order given, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids_of(const std::vector<LocalChatMeta>& metas)
{
    std::vector<std::string> ids;
    for (const auto& meta : metas)
        ids.push_back(meta.id);
    return ids;
}

// The two put helpers write past the store, as another program would, and files_ does not count
// them. The members must stay in this order, because store_ is initialised from home_ and files_.
class ChatStoreTest : public ::testing::Test {
protected:
    std::filesystem::path chats() const { return home_.path() / "chats"; }
    std::filesystem::path file(const std::string& id) const { return chats() / (id + ".jsonl"); }
    void put(const std::string& id, const std::string& bytes) { write_file(file(id), bytes); }
    void put(const LocalChat& chat) { put(chat.meta.id, chat_file_bytes(chat)); }
    // Uses a disk layer of its own, so taking a stamp here does not change the counts in files_.
    Stamp disk_stamp(const std::string& name) { return make_disk_chat_files()->stamp(chats() / name); }

    TempDir home_;
    std::shared_ptr<test::CountingChatFiles> files_ = std::make_shared<test::CountingChatFiles>();
    std::shared_ptr<LocalChats> store_ = LocalChats::open(home_.path(), files_);
};

TEST_F(ChatStoreTest, RefusesBadIdsBeforeTouchingTheDisk)
{
    // The name index is refused in any letter case, 65 characters are one too many, and ../x would
    // lead out of the chats folder.
    const std::string ids[] = {"index", "INDEX", "Index", std::string(65, 'a'), "", "a.b", "a b", "../x"};
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        files_->reset();
        EXPECT_EQ(store_->get_chat(id).error().message, "недопустимый id чата");
        EXPECT_EQ(store_->save_chat(make_chat(id), std::nullopt).error().message, "недопустимый id чата");
        EXPECT_EQ(store_->delete_chat(id).error().message, "недопустимый id чата");
        EXPECT_EQ(store_->update_chat(id, [](LocalChat&) { return Result<void>(); }).error().message,
                  "недопустимый id чата");
        // A total of 0 shows that the id is checked before the first file access in all four
        // calls.
        EXPECT_EQ(files_->counts().total(), 0);
    }
    // 64 characters is the longest id allowed: it passes the check and reaches the lookup, so the
    // error is now the not-found one.
    EXPECT_EQ(store_->get_chat(std::string(64, 'a')).error().message, "чат не найден — возможно, его удалили");
}

TEST_F(ChatStoreTest, ListsOnlyLowerCaseJsonlFilesWithValidIds)
{
    // The files all get the same valid content, so one that is missing from the list was left out
    // because of its name.
    LocalChat chat = make_chat("c");
    for (const char* name : {"index.jsonl", "A.JSONL", "b.jsonl.tmp", "c.jsonl", "d.json.moved", "bad id.jsonl", "e.jsonl.x"})
        write_file(chats() / name, chat_file_bytes(chat));
    auto listed = store_->list();
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(ids_of(*listed), std::vector<std::string>{"c"});
}

TEST_F(ChatStoreTest, ReadsChatFilesLineByLine)
{
    struct Row {
        const char* name;
        std::string bytes;
        std::string title;        // or the error text
        std::vector<std::string> contents;
        // The two times are checked just for rows that end up with the placeholder title, where
        // they are taken from the messages: messages created at 5 and 6 give created 5 and updated
        // 6.
        std::int64_t created = 0;
        std::int64_t updated = 0;
    };
    const std::string m1a = message_line(make_message("m1", "a", 5));
    const std::string m2 = message_line(make_message("m2", "b", 6));
    // Shares its id with m1a. In the order m1a, m2, m1b the contents come out as c, b: the later
    // line replaces the message but keeps the place of the first.
    const std::string m1b = message_line(make_message("m1", "c", 7));
    // Names another id on purpose; the chat must still come back as c, after its file.
    const std::string meta_x = R"({"type":"meta","id":"other","title":"x"})";
    const std::string meta_y = R"({"type":"meta","id":"c","title":"y"})";
    // A bad line is skipped without failing the chat. With " x" after the meta line only m2 is
    // left, so the title falls back to the placeholder and both times are 6. The file counts as
    // damaged when no line yields anything. The invalid byte 0xff is read as U+FFFD, which is EF
    // BF BD in UTF-8.
    const Row rows[] = {
        {"last meta wins, id from the file name", meta_x + "\n" + meta_y + "\n", "y", {}},
        {"meta with another id", meta_x + "\n", "x", {}},
        {"repeated message id", meta_y + "\n" + m1a + "\n" + m2 + "\n" + m1b + "\n", "y", {"c", "b"}},
        {"no meta line", m1a + "\n" + m2 + "\n", "Без названия", {"a", "b"}, 5, 6},
        {"blank lines only", "\n  \n\t\n", "файл чата повреждён", {}},
        {"empty file", "", "файл чата повреждён", {}},
        {"broken lines only", "{\n[1]\nnull\n", "файл чата повреждён", {}},
        {"text after the value skips the line", meta_y + " x\n" + m2 + "\n", "Без названия", {"b"}, 6, 6},
        {"CRLF line ends", meta_y + "\r\n" + m2 + "\r\n", "y", {"b"}},
        {"no final line feed", meta_y + "\n" + m2, "y", {"b"}},
        {"invalid UTF-8 in a string", meta_y + "\n" + R"({"type":"message","id":"m","role":"user","status":"done","content":"a)" + "\xff" + R"(b"})",
         "y", {"a\xEF\xBF\xBD" "b"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        put("c", row.bytes);
        auto chat = store_->get_chat("c");
        if (!chat) {
            // A row meant to succeed fails here too, since its title is not an error text; a
            // damaged row that loads by mistake fails on the title check below.
            EXPECT_EQ(chat.error().message, row.title);
            continue;
        }
        EXPECT_EQ(chat->meta.id, "c");
        EXPECT_EQ(chat->meta.title, row.title);
        std::vector<std::string> contents;
        for (const auto& message : chat->messages)
            contents.push_back(message.content);
        EXPECT_EQ(contents, row.contents);
        if (row.title == "Без названия") {
            EXPECT_EQ(chat->meta.created_at, row.created);
            EXPECT_EQ(chat->meta.updated_at, row.updated);
        }
    }
}

TEST_F(ChatStoreTest, WritesTheGoldenChatAndIndex)
{
    LocalChat chat = make_chat("c1", "План\nработ", 1700000005, 1700000000);
    chat.meta.provider_id = "kavra";
    chat.meta.model = "m-1";
    chat.meta.pinned = true;
    chat.meta.allow = {"Bash(git *)"};
    chat.meta.todos = Json::parse(R"([{"content":"x","status":"done"}])");
    chat.meta.group = "g1";
    // The control character, quotes, tab and slash, like the line feed in the title, make the byte
    // count below depend on how JSON strings are escaped.
    LocalMessage message = make_message("m1", "a/b\x1f\"q\"\tок", 1700000002);
    message.role = "assistant";
    message.attachments = {Attachment{"/h/attachments/Xy-a.png", "a.png", "image/png", 12}};
    message.usage = Json::parse(R"({"cost":100.0,"input":3,"output":5})");
    message.blocks = {Json::parse(R"({"text":"hi","type":"text"})")};
    chat.messages.push_back(message);

    ASSERT_TRUE(store_->save_chat(chat, std::nullopt));
    std::string bytes = read_file(file("c1"));
    EXPECT_EQ(bytes, chat_file_bytes(chat));
    // The comparison above uses the store's own serializer and would follow a change of format;
    // the fixed length does not.
    ASSERT_EQ(bytes.size(), 570u);
    Stamp stamp = disk_stamp("c1.jsonl");
    EXPECT_EQ(stamp.size, 570u);
    std::string meta = meta_line(chat.meta);
    // Derives the index text from the meta line: the opening with the type field is replaced by
    // "[{", the closing brace is dropped, and the stamp is added before object and array are
    // closed. An index entry is therefore the meta's fields in the same order, without type,
    // followed by the stamp.
    std::string expected = "[{" + meta.substr(std::string(R"({"type":"meta",)").size());
    expected.pop_back();
    expected += R"(,"stamp":{"size":570,"modified":)" + std::to_string(stamp.modified) + "}}]";
    EXPECT_EQ(read_file(chats() / "index.json"), expected);
}

TEST_F(ChatStoreTest, SortsPinnedThenNewestThenId)
{
    LocalChat old_pinned = make_chat("p", "t", 1, 1);
    old_pinned.meta.pinned = true;
    put(old_pinned);
    put(make_chat("b", "t", 50, 10));
    put(make_chat("a", "t", 50, 10));
    put(make_chat("c", "t", 50, 20));
    put(make_chat("n", "t", 60, 0));
    // Expected order: p leads because it is pinned, though it is the oldest; n has the latest
    // update, 60; the rest tie at 50, where c was created later, 20 against 10; a and b tie there
    // too and go by id.
    auto listed = store_->list();
    ASSERT_TRUE(listed);
    EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"p", "n", "c", "a", "b"}));
}

TEST_F(ChatStoreTest, SearchesTitlesAndContentOnly)
{
    // Mixed case in Cyrillic, so folding ASCII letters alone would not find it with the query
    // "план".
    put(make_chat("title", "ПЛАН Работ"));
    LocalChat content = make_chat("content", "другое");
    content.messages.push_back(make_message("m", "Зелёный ДОМ"));
    put(content);
    LocalChat hidden = make_chat("hidden", "ещё");
    LocalMessage message = make_message("m", "ничего");
    // The word stands in the reasoning and in a block's input, not in the title or content, so a
    // hit would show that the search looks too far.
    message.reasoning = "секрет";
    message.blocks = {Json{{"type", "tool_use"}, {"input", "секрет"}}};
    hidden.messages.push_back(message);
    put(hidden);

    struct Row {
        const char* name;
        std::optional<std::string> query;
        std::vector<std::string> ids;
    };
    // A query is trimmed before matching, and one that is blank after that filters nothing, just
    // like no query. The chats have equal times, so the ids are in alphabetical order.
    const Row rows[] = {
        {"no query", std::nullopt, {"content", "hidden", "title"}},
        {"blank query", "  \t ", {"content", "hidden", "title"}},
        {"Cyrillic title in other case", "план", {"title"}},
        {"content only, trimmed", " зелёный дом ", {"content"}},
        {"reasoning and blocks are not searched", "секрет", {}},
        {"Latin", "x", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The string_view points into the row, which outlives the call.
        auto listed = store_->list(row.query ? std::optional<std::string_view>(*row.query) : std::nullopt);
        ASSERT_TRUE(listed);
        EXPECT_EQ(ids_of(*listed), row.ids);
    }
}

TEST_F(ChatStoreTest, SaveKeepsWhatTheRunOwns)
{
    LocalChat disk = make_chat("c", "t");
    disk.meta.todos = Json::array({"disk"});
    disk.meta.allow = {"disk rule"};
    disk.messages = {make_message("u", "question"), make_message("run", "disk answer")};

    struct Row {
        const char* name;
        bool on_disk;
        // The id of the message a live run is writing, or nothing when no run is live; it becomes
        // the second argument of save_chat.
        std::optional<std::string> running;
        std::vector<std::string> given;  // message ids sent, content "sent"
        std::optional<Json> given_todos;
        std::vector<std::string> contents;
        std::vector<std::string> allow;
        std::optional<Json> todos;
        std::vector<std::string> streaming = {};  // of the given ids, those sent as streaming
    };
    const Row rows[] = {
        {"first save keeps its own todos", false, std::nullopt, {"u"}, Json::array({"mine"}), {"sent"}, {"sent rule"},
         Json::array({"mine"})},
        {"disk todos win", true, std::nullopt, {"u", "run"}, Json::array({"mine"}), {"sent", "sent"}, {"sent rule"},
         Json::array({"disk"})},
        {"disk without todos wins too", true, std::nullopt, {"u"}, Json::array({"mine"}), {"sent"}, {"sent rule"}, std::nullopt},
        {"running message replaced in place", true, "run", {"run", "u"}, std::nullopt, {"disk answer", "sent"}, {"disk rule"},
         Json::array({"disk"})},
        {"running message appended", true, "run", {"u"}, std::nullopt, {"sent", "disk answer"}, {"disk rule"},
         Json::array({"disk"})},
        {"running message not on disk", true, "gone", {"u"}, std::nullopt, {"sent"}, {"disk rule"}, Json::array({"disk"})},
        // A page's copy read while a run was live, saved after the run ended: the answer stays.
        {"streaming message takes the one on disk after its run ended", true, std::nullopt, {"u", "run"}, std::nullopt,
         {"sent", "disk answer"}, {"disk rule"}, Json::array({"disk"}), {"run"}},
        {"streaming message of a live run takes the one on disk", true, "run", {"run", "u"}, std::nullopt,
         {"disk answer", "sent"}, {"disk rule"}, Json::array({"disk"}), {"run"}},
        {"streaming message not on disk is left out", true, std::nullopt, {"u", "new"}, std::nullopt, {"sent"}, {"disk rule"},
         Json::array({"disk"}), {"new"}},
        {"first save leaves its streaming message out", false, "run", {"u", "run"}, std::nullopt, {"sent"}, {"sent rule"},
         std::nullopt, {"run"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the previous row saved; otherwise a row with on_disk false would not be a
        // first save.
        std::filesystem::remove(file("c"));
        LocalChat stored = disk;
        if (std::string(row.name) == "disk without todos wins too")
            stored.meta.todos.reset();
        if (row.on_disk)
            put(stored);
        LocalChat given = make_chat("c", "new title", 99);
        given.meta.allow = {"sent rule"};
        given.meta.todos = row.given_todos;
        for (const auto& id : row.given) {
            given.messages.push_back(make_message(id, "sent"));
            if (std::ranges::find(row.streaming, id) != row.streaming.end())
                given.messages.back().status = "streaming";
        }
        // With placeholders, a message sent with status streaming only marks a place: the disk
        // copy goes there, and without one the message is left out.
        ASSERT_TRUE(store_->save_chat(given, row.running, LocalChats::Streaming::placeholders));
        auto saved = store_->get_chat("c");
        ASSERT_TRUE(saved);
        std::vector<std::string> contents;
        for (const auto& message : saved->messages)
            contents.push_back(message.content);
        EXPECT_EQ(contents, row.contents);
        EXPECT_EQ(saved->meta.allow, row.allow);
        EXPECT_EQ(saved->meta.todos, row.todos);
        // Title and update time come from the sent chat in each row, whatever the run owns.
        EXPECT_EQ(saved->meta.title, "new title");
        EXPECT_EQ(saved->meta.updated_at, 99);
    }
}

// 1,000 chats with a warm index; each row starts from a fresh folder.
TEST(ChatStoreCounting, CountsFileAccesses)
{
    using Path = std::filesystem::path;
    auto chat_file = [](const Path& chats, const std::string& id) { return chats / (id + ".jsonl"); };
    struct Row {
        const char* name;
        // Changes files behind the store's back once the index is warm. The counters are reset
        // after it, so its effect shows only in what act has to do.
        std::function<void(const Path& chats)> before;
        std::function<void(LocalChats&)> act;
        int chat_reads;
        int index_writes;
    };
    // ASSERT macros return from the function they stand in, so these lambdas must return void; a
    // failure ends the lambda, not the loop over the rows.
    auto list = [](LocalChats& store) { ASSERT_TRUE(store.list()); };
    // A list reads the chats whose stamp does not match the index, so an unusable index costs all
    // 1000 reads and one write. The query "chat" costs none: it matches each title, and titles are
    // in the index.
    const Row rows[] = {
        {"warm list", nullptr, list, 0, 0},
        {"one file changed outside",
         [&](const Path& chats) { write_file(chat_file(chats, "c0005"), chat_file_bytes(make_chat("c0005", "changed"))); },
         list, 1, 1},
        {"outside rewrite keeping size and mtime",
         [&](const Path& chats) {
             Path path = chat_file(chats, "c0007");
             struct stat info {};
             ASSERT_EQ(::stat(path.c_str(), &info), 0);
             // The old title was "Chat 0007"; the new one has the same length, so the file keeps
             // its size. With the times put back as well, the stamp is unchanged and the store
             // cannot notice the rewrite, hence the 0 reads expected.
             write_file(path, chat_file_bytes(make_chat("c0007", "Chat 9999")));
             timespec times[2] = {info.st_atim, info.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         list, 0, 0},
        {"index deleted", [](const Path& chats) { std::filesystem::remove(chats / "index.json"); }, list, 1000, 1},
        {"index not an array", [](const Path& chats) { write_file(chats / "index.json", "{}"); }, list, 1000, 1},
        {"query in every title", nullptr, [](LocalChats& store) { ASSERT_EQ(store.list("chat")->size(), 1000u); }, 0, 0},
        {"compound update", nullptr,
         [](LocalChats& store) {
             // The caller takes the lock and passes it on, so the chat file and the index are
             // written under one hold.
             auto held = store.hold();
             ASSERT_TRUE(store.write_chat_indexed(held, make_chat("c0001", "new")));
         },
         0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::FastTempDir home;
        Path chats = home.path() / "chats";
        for (int i = 0; i < 1000; ++i) {
            char id[8];
            std::snprintf(id, sizeof id, "c%04d", i);
            write_file(chat_file(chats, id), chat_file_bytes(make_chat(id, "Chat " + std::string(id + 1))));
        }
        auto files = std::make_shared<test::CountingChatFiles>();
        auto store = LocalChats::open(home.path(), files);
        // The first list builds the index from nothing, with one read per chat and one index
        // write. The two assertions after it make sure that the row really starts warm.
        ASSERT_TRUE(store->list());
        ASSERT_EQ(files->counts().chat_reads, 1000);
        ASSERT_EQ(files->counts().index_writes, 1);

        if (row.before)
            row.before(chats);
        files->reset();
        row.act(*store);
        auto counts = files->counts();
        EXPECT_EQ(counts.chat_reads, row.chat_reads);
        EXPECT_EQ(counts.index_writes, row.index_writes);
        // These two hold for every row, the compound update included: the index is read once and
        // the folder listed once, however many chats have changed.
        EXPECT_EQ(counts.index_reads, 1);
        EXPECT_EQ(counts.lists, 1);
        if (std::string(row.name) == "warm list") {
            // Even a warm list takes a stamp of each file, since comparing stamps is how changes
            // from outside are found.
            EXPECT_EQ(counts.stamps, 1000);
        }
        if (std::string(row.name) == "compound update") {
            // The order matters: if the program stops between the two writes, the index holds an
            // old stamp and the next list repairs it. The other way round, the index would
            // describe a chat that was not written yet.
            EXPECT_EQ(files->written(), (std::vector<std::string>{"c0001.jsonl", "index.json"}));
        }
    }
}

TEST_F(ChatStoreTest, EmptyOrMissingFolderWritesNothing)
{
    auto listed = store_->list();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    // Neither opening the store nor listing may create the folder; a missing one is an empty list,
    // not an error.
    EXPECT_FALSE(std::filesystem::exists(chats()));
    std::filesystem::create_directory(chats());
    ASSERT_TRUE(store_->list());
    EXPECT_EQ(files_->counts().chat_reads, 0);
    EXPECT_EQ(files_->counts().index_writes, 0);
    EXPECT_TRUE(std::filesystem::is_empty(chats()));
}

TEST_F(ChatStoreTest, IndexFollowsOutsideDeletionAndDuplicates)
{
    put(make_chat("a"));
    put(make_chat("b"));
    ASSERT_TRUE(store_->list());
    // Removed past the store, so the next list has to drop the entry for a and write the index
    // again, as the checks on index.json show.
    std::filesystem::remove(file("a"));
    EXPECT_EQ(ids_of(*store_->list()), std::vector<std::string>{"b"});
    auto index = read_index_document(read_file(chats() / "index.json"));
    ASSERT_TRUE(index);
    ASSERT_EQ(index->size(), 1u);
    EXPECT_EQ((*index)[0].meta.id, "b");
    EXPECT_EQ((*index)[0].stamp, disk_stamp("b.jsonl"));

    // A damaged chat is left out and read again at every load.
    put("d", "garbage\n");
    files_->reset();
    EXPECT_EQ(ids_of(*store_->list()), std::vector<std::string>{"b"});
    EXPECT_EQ(ids_of(*store_->list()), std::vector<std::string>{"b"});
    // Two lists, two reads: both are of d, which gets no index entry and so has no stamp to
    // compare, while b is answered from the index.
    EXPECT_EQ(files_->counts().chat_reads, 2);
}

TEST_F(ChatStoreTest, InjectedFaults)
{
    put(make_chat("c", "before"));
    ASSERT_TRUE(store_->list());
    std::string before = read_file(file("c"));

    // An Error returned by the hook makes that access fail; nullopt lets it go ahead.
    files_->before = [](Op op, const std::filesystem::path& path) -> std::optional<Error> {
        if (op == Op::read && path.filename() == "c.jsonl")
            return Error(ErrorCode::io, "Input/output error");
        return std::nullopt;
    };
    files_->reset();
    EXPECT_EQ(store_->get_chat("c").error().message, "не удалось прочитать чат: Input/output error");
    EXPECT_EQ(store_->save_chat(make_chat("c", "after"), std::nullopt).error().message,
              "не удалось прочитать чат: Input/output error");
    EXPECT_EQ(files_->counts().chat_writes + files_->counts().index_writes, 0);
    EXPECT_EQ(read_file(file("c")), before);

    files_->before = [](Op op, const std::filesystem::path& path) -> std::optional<Error> {
        if (op == Op::write && path.filename() == "index.json")
            return Error(ErrorCode::io, "No space left on device");
        return std::nullopt;
    };
    // The chat file has already been replaced when the index write fails, so the call reports an
    // error although the new chat is on disk, as the next check shows.
    EXPECT_EQ(store_->save_chat(make_chat("c", "after"), std::nullopt).error().message,
              "не удалось сохранить index.json: No space left on device");
    EXPECT_EQ(store_->get_chat("c")->meta.title, "after");

    files_->before = nullptr;
    // The list repairs the index left behind: the title "after" is one letter shorter than
    // "before", so the file's size no longer matches the old stamp, and the chat is read and
    // indexed again.
    auto listed = store_->list();
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0].title, "after");
    auto index = read_index_document(read_file(chats() / "index.json"));
    ASSERT_TRUE(index);
    EXPECT_EQ((*index)[0].meta.title, "after");
    EXPECT_EQ((*index)[0].stamp, disk_stamp("c.jsonl"));
}

TEST_F(ChatStoreTest, ChatsFolderThatIsAFileIsAnError)
{
    // Unlike a missing folder, which lists as empty, a file in its place must be reported.
    write_file(chats(), "not a folder");
    auto listed = store_->list();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message.rfind("не удалось прочитать ", 0), 0u) << listed.error().message;
}

TEST_F(ChatStoreTest, SearchReadsDoNotHoldTheLock)
{
    put(make_chat("slow", "a"));
    LocalChat other = make_chat("other", "b");
    put(other);
    ASSERT_TRUE(store_->list());

    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Lets the hook stop one read only. A second pass would call set_value again on the same
    // promise, which throws.
    std::atomic<bool> armed = true;
    files_->before = [&](Op op, const std::filesystem::path& path) -> std::optional<Error> {
        if (op == Op::read && path.filename() == "slow.jsonl" && armed.exchange(false)) {
            reached.set_value();
            released.wait();
        }
        return std::nullopt;
    };
    // No title contains "needle", so the search has to read chat files although the index is warm,
    // and it stops in the hook at slow.jsonl.
    auto search = std::async(std::launch::async, [&] { return store_->list("needle"); });
    reached.get_future().wait();

    // Starts while the search is held inside its read. If list kept the lock during reads, this
    // update could not finish before the search did.
    auto update = std::async(std::launch::async, [&] {
        return store_->update_chat("other", [](LocalChat& chat) {
            chat.messages.push_back(make_message("m", "needle"));
            return Result<void>();
        });
    });
    // Bounded only so that a broken store fails the test instead of hanging it.
    bool finished = update.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Must come before the expectations and whatever the outcome: the search waits for it, and the
    // destructor of a future from std::async waits for its task, so the test would otherwise hang.
    release.set_value();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(update.get());
    EXPECT_TRUE(search.get());
}

// A list that must read many chat files (here: no index yet) reads them without the lock.
TEST_F(ChatStoreTest, RebuildingTheIndexDoesNotHoldTheLock)
{
    // These files are written past the store and no list has run, so there is no index and the
    // list below must read all 100.
    for (int i = 0; i < 100; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "c%03d", i);
        put(make_chat(id, "before"));
    }
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> armed = true;
    files_->before = [&](Op op, const std::filesystem::path& path) -> std::optional<Error> {
        // Pauses at c050 while the update changes c010, which the list may already have read under
        // its old title.
        if (op == Op::read && path.filename() == "c050.jsonl" && armed.exchange(false)) {
            reached.set_value();
            released.wait();
        }
        return std::nullopt;
    };
    auto listing = std::async(std::launch::async, [&] { return store_->list(); });
    reached.get_future().wait();

    auto update = std::async(std::launch::async, [&] {
        return store_->update_chat("c010", [](LocalChat& chat) {
            chat.meta.title = "after";
            return Result<void>();
        });
    });
    // Bounded only so that a broken store fails the test instead of hanging it.
    bool finished = update.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(update.get());
    auto listed = listing.get();
    ASSERT_TRUE(listed);
    // Only the number is checked, because the list may have read c010 before or after the update.
    EXPECT_EQ(listed->size(), 100u);

    // The index written by the list and the update together holds every chat with its file's
    // stamp once the next list has run.
    auto again = store_->list();
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 100u);
    auto index = read_index_document(read_file(chats() / "index.json"));
    ASSERT_TRUE(index);
    ASSERT_EQ(index->size(), 100u);
    for (const auto& entry : *index) {
        EXPECT_EQ(entry.stamp, disk_stamp(entry.meta.id + ".jsonl")) << entry.meta.id;
        // If the list had written back what it read earlier, c010 would keep the title "before"
        // here; the newer title has to win.
        EXPECT_EQ(entry.meta.title, entry.meta.id == "c010" ? "after" : "before") << entry.meta.id;
    }
}

TEST(ChatStoreConcurrency, CompoundUpdatesLoseNothing)
{
    test::FastTempDir home;
    auto store = LocalChats::open(home.path());
    ASSERT_TRUE(store->save_chat(make_chat("c", "shared"), std::nullopt));
    ASSERT_TRUE(store->save_chat(make_chat("d", "other"), std::nullopt));

    std::atomic<bool> writing = true;
    std::atomic<int> failures = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (writing) {
                // The query is in neither title, so this search reads message contents while the
                // writers are replacing the file.
                if (!store->list() || !store->list("w3-") || !store->get_chat("c"))
                    failures++;
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 100; ++i) {
                // Reading, changing and writing form one step under the store's lock. Were the
                // lock released between them, two writers could start from the same messages and
                // one append would be lost.
                auto updated = store->update_chat("c", [&](LocalChat& chat) {
                    std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
                    chat.messages.push_back(make_message(id, id));
                    return Result<void>();
                });
                if (!updated)
                    failures++;
            }
        });
    }
    // Writers are joined first: the readers loop until writing is false, so joining them earlier
    // would never return.
    for (auto& t : writers)
        t.join();
    writing = false;
    for (auto& t : readers)
        t.join();

    EXPECT_EQ(failures.load(), 0);
    auto chat = store->get_chat("c");
    ASSERT_TRUE(chat);
    std::set<std::string> ids;
    for (const auto& message : chat->messages)
        ids.insert(message.id);
    // 8 writers with 100 appends each give 800 messages, and as many different ids show that none
    // is there twice in place of a lost one.
    EXPECT_EQ(chat->messages.size(), 800u);
    EXPECT_EQ(ids.size(), 800u);
    auto index = read_index_document(read_file(home.path() / "chats" / "index.json"));
    ASSERT_TRUE(index);
    auto entry = std::find_if(index->begin(), index->end(), [](const IndexEntry& e) { return e.meta.id == "c"; });
    ASSERT_NE(entry, index->end());
    // After the last write the index must carry the stamp of the file as it now is, not that of an
    // earlier update.
    EXPECT_EQ(entry->stamp, make_disk_chat_files()->stamp(home.path() / "chats" / "c.jsonl"));
    // A finished write must leave no temporary file, even with readers and writers running at
    // once.
    for (const auto& item : std::filesystem::directory_iterator(home.path() / "chats"))
        EXPECT_NE(item.path().extension(), ".tmp") << item.path();
}

class ChatDeleteTest : public ChatStoreTest {
protected:
    std::filesystem::path attachments() const { return home_.path() / "attachments"; }
    // Makes the file as well as its record; the size 5 is the length of "bytes".
    Attachment stored(const std::string& name)
    {
        write_file(attachments() / name, "bytes");
        return Attachment{(attachments() / name).string(), name, "image/png", 5};
    }
    LocalChat with_attachments(const std::string& id, std::vector<Attachment> list)
    {
        LocalChat chat = make_chat(id);
        LocalMessage message = make_message("m", "x");
        message.attachments = std::move(list);
        chat.messages.push_back(message);
        return chat;
    }
};

TEST_F(ChatDeleteTest, RemovesOnlyAttachmentsNoOtherChatUses)
{
    TempDir outside;
    write_file(outside / "out.png", "outside");
    // Has the file name of a stored attachment but a path in another folder, where no such file
    // exists. That use alone must keep the stored shared.png, so uses are matched by file name and
    // not by full path.
    Attachment elsewhere{(outside / "shared.png").string(), "shared.png", "", std::nullopt};
    put(with_attachments("gone", {stored("own.png"), stored("shared.png"),
                                  Attachment{(outside / "out.png").string(), "out.png", "", std::nullopt}}));
    put(with_attachments("keep", {elsewhere}));
    ASSERT_TRUE(store_->list());

    ASSERT_TRUE(store_->delete_chat("gone"));
    EXPECT_FALSE(std::filesystem::exists(file("gone")));
    EXPECT_FALSE(std::filesystem::exists(attachments() / "own.png"));
    EXPECT_TRUE(std::filesystem::exists(attachments() / "shared.png"));
    // The deleted chat did refer to out.png, but a file outside the attachments folder is not the
    // store's to remove.
    EXPECT_TRUE(std::filesystem::exists(outside / "out.png"));
    EXPECT_EQ(ids_of(*store_->list()), std::vector<std::string>{"keep"});

    // Already gone: still succeeds and drops the stale index entry.
    put(make_chat("late"));
    ASSERT_TRUE(store_->list());
    std::filesystem::remove(file("late"));
    ASSERT_TRUE(store_->delete_chat("late"));
    auto index = read_index_document(read_file(chats() / "index.json"));
    ASSERT_TRUE(index);
    // What remains is the entry for keep; late was dropped although its file had gone before the
    // call.
    EXPECT_EQ(index->size(), 1u);
}

TEST_F(ChatDeleteTest, KeepsAttachmentsWhenUnsure)
{
    put(with_attachments("gone", {stored("own.png")}));
    put(make_chat("other"));
    ASSERT_TRUE(store_->list());
    // Changed outside, so the delete has to read it again, and that read fails.
    put(make_chat("other", "changed title"));
    files_->before = [](Op op, const std::filesystem::path& path) -> std::optional<Error> {
        if (op == Op::read && path.filename() == "other.jsonl")
            return Error(ErrorCode::io, "Input/output error");
        return std::nullopt;
    };
    // The deletion itself succeeds. No other chat uses own.png, but with other.jsonl unreadable
    // the store cannot know that, so the file stays.
    EXPECT_TRUE(store_->delete_chat("gone"));
    EXPECT_FALSE(std::filesystem::exists(file("gone")));
    EXPECT_TRUE(std::filesystem::exists(attachments() / "own.png"));

    files_->before = nullptr;
    // Nothing on disk names this file. The damaged chat cannot tell whether it used it, so
    // deleting that chat must leave it alone.
    stored("damaged.png");
    put("broken", "not json\n");
    EXPECT_TRUE(store_->delete_chat("broken"));
    EXPECT_FALSE(std::filesystem::exists(file("broken")));
    EXPECT_TRUE(std::filesystem::exists(attachments() / "damaged.png"));
}

TEST_F(ChatStoreTest, OpenConvertsOldChatFiles)
{
    // Needs a home of its own: old files are converted when a store opens, and the fixture's store
    // is already open.
    TempDir home;
    auto old_chats = home.path() / "chats";
    // The id inside is wrong on purpose; the converted chat is found as x, after its file name.
    write_file(old_chats / "x.json", R"({"id":"wrong","title":"old","messages":[{"id":"m","role":"user","status":"done"}]})");
    // y exists in both formats: the current file stays as it is and the old one is only moved
    // aside. Its usual new name y.json.moved is taken below, so it becomes y.json.moved-2.
    write_file(old_chats / "y.json", R"({"id":"y","title":"never read"})");
    write_file(old_chats / "y.jsonl", chat_file_bytes(make_chat("y", "current")));
    write_file(old_chats / "y.json.moved", "taken");
    // Valid JSON but not a chat object, so it stays in place and is reported.
    write_file(old_chats / "z.json", "[1]");
    // Has the extension of an old chat but is the index, so it must be neither converted nor
    // moved.
    write_file(old_chats / "index.json", "[]");

    ::testing::internal::CaptureStderr();
    auto files = std::make_shared<test::CountingChatFiles>();
    auto store = LocalChats::open(home.path(), files);
    std::string errors = ::testing::internal::GetCapturedStderr();

    // Compares the whole of stderr, so the other files, index.json among them, must cause no
    // message.
    EXPECT_EQ(errors, "чат z.json прежнего формата не читается — оставлен как есть\n");
    auto x = store->get_chat("x");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->meta.title, "old");
    EXPECT_EQ(x->messages.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(old_chats / "x.json.moved"));
    EXPECT_FALSE(std::filesystem::exists(old_chats / "x.json"));
    EXPECT_EQ(read_file(old_chats / "y.json.moved-2"), R"({"id":"y","title":"never read"})");
    EXPECT_EQ(store->get_chat("y")->meta.title, "current");
    EXPECT_TRUE(std::filesystem::exists(old_chats / "z.json"));
    EXPECT_EQ(read_file(old_chats / "index.json"), "[]");
}

}  // namespace
}  // namespace kavra::chats
