/*
 * Checks that the chat store, which reuses parts of its last write, leaves the same files as a
 * full write would. The rewrite tests parse the file, apply a change to that copy, run the same
 * change through update_chat, and compare the new file with chat_file_bytes of the copy. Other
 * tests alter files behind the store's back and require the next update or list to take that in.
 * index.json is held to the chat files through stamps, which have to match the files on disk. A
 * counting file layer under the store records reads and writes and can make one fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <limits>
#include <string>
#include <vector>

#include "chats/chat_file_reader.hpp"
#include "chats/chat_store.hpp"
#include "chats/counting_chat_files.hpp"
#include "support/temp_dir.hpp"

namespace kavra::chats {
namespace {

using kavra::test::read_file;
using kavra::test::TempDir;
using kavra::test::write_file;
using Op = test::CountingChatFiles::Op;

LocalMessage written_message(std::string id, std::string content)
{
    LocalMessage message;
    message.id = std::move(id);
    message.role = "assistant";
    message.status = "done";
    message.content = std::move(content);
    // Parsed from text so that cost is stored as the integer 100. A later change to 100.0 is then
    // equal in value but different in bytes.
    message.usage = Json::parse(R"({"cost":100,"input":3})");
    message.blocks = {Json::parse(R"({"type":"text","text":"hi"})")};
    return message;
}

LocalChat written_chat(std::string id, std::string title)
{
    LocalChat chat;
    chat.meta.id = std::move(id);
    chat.meta.title = std::move(title);
    return chat;
}

// Counts the innermost empty array as a level: 1 gives [], 3 gives [[[]]].
Json nested_arrays(int levels)
{
    Json value = Json::array();
    for (int i = 1; i < levels; ++i)
        value = Json::array({std::move(value)});
    return value;
}

// The store works through files_, so a test can count its accesses or inject an error. files_ is
// declared before store_ because the store receives it while the members are being built.
class StoreRewriteTest : public ::testing::Test {
protected:
    std::filesystem::path chats() const { return home_.path() / "chats"; }
    std::filesystem::path file(const std::string& id) const { return chats() / (id + ".jsonl"); }
    // Asks a fresh disk layer rather than files_, so looking up a stamp does not disturb the
    // counts under test.
    Stamp disk_stamp(const std::string& id) { return make_disk_chat_files()->stamp(file(id)); }
    // index.json as a reader sees it, by id.
    std::map<std::string, IndexEntry> index_on_disk()
    {
        // An unreadable index is recorded as a failure and gives an empty map. emplace keeps the
        // first entry of an id, so a repeated id would not show up here.
        std::map<std::string, IndexEntry> out;
        auto entries = read_index_document(read_file(chats() / "index.json"));
        EXPECT_TRUE(entries);
        if (entries) {
            for (auto& entry : *entries)
                out.emplace(entry.meta.id, entry);
        }
        return out;
    }
    // Wraps a plain change in a callback that reports success, so an error returned from here
    // comes from the store and not from the change.
    Result<void> update(const std::string& id, std::function<void(LocalChat&)> change)
    {
        return store_->update_chat(id, [&](LocalChat& chat) {
            change(chat);
            return Result<void>();
        });
    }

    TempDir home_;
    std::shared_ptr<test::CountingChatFiles> files_ = std::make_shared<test::CountingChatFiles>();
    std::shared_ptr<LocalChats> store_ = LocalChats::open(home_.path(), files_);
};

// Each update of a run rewrites the chat from what the store remembers of its last write; the
// file must still be exactly what a write of the whole changed chat gives, and a read must
// give exactly what parsing the file gives.
TEST_F(StoreRewriteTest, RepeatedUpdatesWriteAndReadLikeWholeOnes)
{
    LocalChat chat = written_chat("c", "run");
    for (int i = 0; i < 3; ++i)
        chat.messages.push_back(written_message("m" + std::to_string(i), "text " + std::to_string(i)));
    ASSERT_TRUE(store_->save_chat(chat, std::nullopt));

    struct Row {
        const char* name;
        std::function<void(LocalChat&)> change;
    };
    // The rows build on one another: each starts from the file the previous one left. They aim at
    // wrong reuse of old bytes: 100 and 100.0 compare equal as numbers yet are written
    // differently, and reversing or removing messages shifts what the store remembers by position.
    // A change runs twice, on the expected copy and inside the store, so it must give the same
    // result both times.
    const Row rows[] = {
        {"append a message", [](LocalChat& c) { c.messages.push_back(written_message("m3", "streaming")); }},
        {"grow the last message", [](LocalChat& c) { c.messages.back().content += " more"; }},
        {"grow it again", [](LocalChat& c) { c.messages.back().content += " and more"; }},
        {"integer usage becomes a float", [](LocalChat& c) { c.messages[0].usage = Json::parse(R"({"cost":100.0,"input":3})"); }},
        {"float zero becomes negative zero", [](LocalChat& c) { (*c.messages[0].usage)["cost"] = -0.0; }},
        {"signed integer of the same value", [](LocalChat& c) { (*c.messages[1].usage)["input"] = std::int64_t{3}; }},
        {"repeated id appended", [](LocalChat& c) { c.messages.push_back(written_message("m1", "replaces m1")); }},
        {"block nested too deep", [](LocalChat& c) { c.messages[2].blocks = {nested_arrays(130)}; }},
        {"invalid UTF-8 content", [](LocalChat& c) { c.messages[0].content = "a\xff" "b"; }},
        {"messages reversed", [](LocalChat& c) { std::reverse(c.messages.begin(), c.messages.end()); }},
        {"first message removed", [](LocalChat& c) { c.messages.erase(c.messages.begin()); }},
        {"meta changed", [](LocalChat& c) { c.meta.todos = Json::parse(R"([{"content":"x"}])"); c.meta.title = "t2"; }},
        {"nothing changed", [](LocalChat&) {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The expected chat starts from the file and not from the previous expected one, because a
        // written chat may read back differently from what was put in, as with invalid UTF-8.
        auto before = parse_chat_file(read_file(file("c")), "c");
        ASSERT_TRUE(before);
        LocalChat expected = *before;
        row.change(expected);

        ASSERT_TRUE(update("c", row.change));
        std::string bytes = read_file(file("c"));
        EXPECT_EQ(bytes, chat_file_bytes(expected));

        auto parsed = parse_chat_file(bytes, "c");
        // The store may answer from what it keeps in memory, so its chat is compared with one
        // parsed afresh from the bytes on disk.
        auto got = store_->get_chat("c");
        ASSERT_TRUE(parsed);
        ASSERT_TRUE(got);
        EXPECT_EQ(dump_compact(chat_to_json(*got)), dump_compact(chat_to_json(*parsed)));
        // Number forms survive the round trip exactly.
        EXPECT_EQ(chat_file_bytes(*got), chat_file_bytes(*parsed));
    }
}

// A changed message keeps the written bytes of its leading blocks that did not change; after
// growth, edits and rewinds of the blocks the file must still be exactly a whole write.
TEST_F(StoreRewriteTest, AnswerBlocksKeptFromTheLastWriteMatchAWholeWrite)
{
    // The text holds quotes, a line break and Cyrillic letters, so kept bytes are tested on
    // content where escaped length, byte length and character count all differ.
    auto block = [](int n) {
        return Json{{"type", "tool_result"}, {"tool_use_id", "t" + std::to_string(n)},
                    {"content", "строка \"" + std::to_string(n) + "\"\n"}};
    };
    LocalChat chat = written_chat("c", "run");
    chat.messages.push_back(written_message("q", "вопрос"));
    // The message already has the one text block from written_message, so the rows work on this
    // list: 1 block grows to 4, then to 5, and index 0 is that first block.
    chat.messages.push_back(written_message("a", ""));
    ASSERT_TRUE(store_->save_chat(chat, std::nullopt));

    struct Row {
        const char* name;
        std::function<void(LocalChat&)> change;
    };
    // The rows differ in how many leading blocks stay unchanged. With five blocks, growing the
    // last keeps four; editing index 1 keeps one; replacing index 0 keeps none, even though the
    // later blocks are the same. Shrinking and emptying check that nothing of the old tail is left
    // in the file.
    const Row rows[] = {
        {"blocks appended", [&](LocalChat& c) { for (int i = 0; i < 3; ++i) c.messages[1].blocks.push_back(block(i)); }},
        {"one more block and new content", [&](LocalChat& c) {
             c.messages[1].blocks.push_back(block(3));
             c.messages[1].content = "готово";
         }},
        {"last block grows", [](LocalChat& c) { c.messages[1].blocks.back()["content"] = "длиннее"; }},
        {"a middle block edited", [](LocalChat& c) { c.messages[1].blocks[1]["is_error"] = true; }},
        {"a block's number changes form", [](LocalChat& c) { c.messages[1].blocks[2]["n"] = 1.0; }},
        {"rewound to two blocks", [](LocalChat& c) { c.messages[1].blocks.resize(2); }},
        {"block with invalid UTF-8 after kept ones", [](LocalChat& c) {
             // The literal is split because b is a hex digit: written together, \xffb would be
             // read as a single escape.
             c.messages[1].blocks.push_back(Json{{"type", "text"}, {"text", "a\xff" "b"}});
         }},
        {"one after the repaired block", [&](LocalChat& c) { c.messages[1].blocks.push_back(block(9)); }},
        {"first block replaced", [&](LocalChat& c) { c.messages[1].blocks[0] = block(7); }},
        {"blocks emptied", [](LocalChat& c) { c.messages[1].blocks.clear(); }},
        {"blocks again", [&](LocalChat& c) { c.messages[1].blocks = {block(1), block(2)}; }},
        {"another block", [&](LocalChat& c) { c.messages[1].blocks.push_back(block(5)); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto before = parse_chat_file(read_file(file("c")), "c");
        ASSERT_TRUE(before);
        LocalChat expected = *before;
        row.change(expected);

        ASSERT_TRUE(update("c", row.change));
        std::string bytes = read_file(file("c"));
        EXPECT_EQ(bytes, chat_file_bytes(expected));

        auto parsed = parse_chat_file(bytes, "c");
        auto got = store_->get_chat("c");
        ASSERT_TRUE(parsed);
        ASSERT_TRUE(got);
        EXPECT_EQ(chat_file_bytes(*got), chat_file_bytes(*parsed));
    }
}

TEST_F(StoreRewriteTest, OutsideRewriteBetweenUpdatesIsKept)
{
    LocalChat chat = written_chat("c", "run");
    chat.messages.push_back(written_message("m0", "first"));
    ASSERT_TRUE(store_->save_chat(chat, std::nullopt));
    // Gives the store a write of its own to remember, so that the outside edit below makes that
    // memory stale.
    ASSERT_TRUE(update("c", [](LocalChat& c) { c.messages[0].content = "first, edited"; }));

    auto on_disk = parse_chat_file(read_file(file("c")), "c");
    ASSERT_TRUE(on_disk);
    on_disk->messages.push_back(written_message("outside", "added by hand"));
    write_file(file("c"), chat_file_bytes(*on_disk));

    // The update has to start from the file as it is now. Starting from the remembered chat would
    // drop the message added by hand.
    ASSERT_TRUE(update("c", [](LocalChat& c) { c.messages.push_back(written_message("m1", "second")); }));
    auto got = parse_chat_file(read_file(file("c")), "c");
    ASSERT_TRUE(got);
    std::vector<std::string> ids;
    for (const auto& message : got->messages)
        ids.push_back(message.id);
    // The new message lands after the outside one, which shows that the change was applied to the
    // fresh content and not merged in later.
    EXPECT_EQ(ids, (std::vector<std::string>{"m0", "outside", "m1"}));
    EXPECT_EQ(got->messages[0].content, "first, edited");
}

TEST_F(StoreRewriteTest, UpdateKeepsTheIndexTrueWithoutReloadingIt)
{
    for (const char* id : {"a", "b", "c"})
        ASSERT_TRUE(store_->save_chat(written_chat(id, std::string("title ") + id), std::nullopt));
    // Brings the index up to date before the counters are cleared, so that the counts below belong
    // to the update alone.
    ASSERT_TRUE(store_->list());

    files_->reset();
    ASSERT_TRUE(update("b", [](LocalChat& c) { c.meta.title = "renamed"; }));
    auto counts = files_->counts();
    EXPECT_EQ(counts.lists, 0);
    // One chat read for three chats: only the chat being updated is opened, and the directory is
    // not listed.
    EXPECT_EQ(counts.chat_reads, 1);
    EXPECT_EQ(counts.index_reads, 1);
    // The chat file is written before the index, since the index entry carries the stamp of the
    // file that this write produces.
    EXPECT_EQ(files_->written(), (std::vector<std::string>{"b.jsonl", "index.json"}));
    auto index = index_on_disk();
    ASSERT_EQ(index.size(), 3u);
    EXPECT_EQ(index["b"].meta.title, "renamed");
    for (const char* id : {"a", "b", "c"})
        EXPECT_EQ(index[id].stamp, disk_stamp(id)) << id;

    struct Row {
        const char* name;
        std::function<void()> outside;
    };
    // Damage done between updates, again building up from row to row. An index of [] is valid JSON
    // but names no chats, so the store cannot rely on it parsing; it has to be compared with the
    // files.
    const Row rows[] = {
        {"index deleted", [&] { std::filesystem::remove(chats() / "index.json"); }},
        {"index emptied", [&] { write_file(chats() / "index.json", "[]"); }},
        {"index not JSON", [&] { write_file(chats() / "index.json", "{"); }},
        {"another chat changed", [&] { write_file(file("a"), chat_file_bytes(written_chat("a", "edited by hand"))); }},
        {"another chat deleted", [&] { std::filesystem::remove(file("c")); }},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.outside();
        // A new title per round, so a value left from the round before cannot pass.
        std::string title = "round " + std::to_string(++round);
        ASSERT_TRUE(update("b", [&](LocalChat& c) { c.meta.title = title; }));
        auto listed = store_->list();
        ASSERT_TRUE(listed);
        for (const auto& meta : *listed) {
            if (meta.id == "b") {
                EXPECT_EQ(meta.title, title);
            }
        }
        // After the list the index holds exactly the chat files, each with its file's stamp.
        auto now = index_on_disk();
        std::set<std::string> on_disk;
        for (const auto& item : std::filesystem::directory_iterator(chats())) {
            // Skips index.json, whose extension is .json.
            if (item.path().extension() == ".jsonl")
                on_disk.insert(item.path().stem().string());
        }
        std::set<std::string> indexed;
        for (const auto& [id, entry] : now) {
            indexed.insert(id);
            // A stamp that differs from the file's would mean the entry describes an older version
            // of the chat.
            EXPECT_EQ(entry.stamp, disk_stamp(id)) << id;
        }
        EXPECT_EQ(indexed, on_disk);
        EXPECT_EQ(now["b"].meta.title, title);
    }
    // The hand edit of a was made in the fourth round and must outlast the update and list of the
    // fifth.
    EXPECT_EQ(index_on_disk()["a"].meta.title, "edited by hand");
}

TEST_F(StoreRewriteTest, FailedIndexWriteOfAnUpdateIsRepairedByTheNextList)
{
    ASSERT_TRUE(store_->save_chat(written_chat("a", "one"), std::nullopt));
    ASSERT_TRUE(store_->list());
    // Fails the write of index.json and lets the chat file through, which leaves the two out of
    // step.
    files_->before = [](Op op, const std::filesystem::path& path) -> std::optional<Error> {
        if (op == Op::write && path.filename() == "index.json")
            return Error(ErrorCode::io, "No space left on device");
        return std::nullopt;
    };
    auto failed = update("a", [](LocalChat& c) { c.meta.title = "two"; });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "не удалось сохранить index.json: No space left on device");
    // The update reported an error, yet the new title is already stored: a failure at the index
    // does not roll the chat back. A caller cannot take the error to mean that nothing changed.
    EXPECT_EQ(store_->get_chat("a")->meta.title, "two");

    files_->before = nullptr;
    // A second change after the failure checks that the store does not go on from an index it
    // never managed to write.
    ASSERT_TRUE(update("a", [](LocalChat& c) { c.meta.title = "three"; }));
    auto listed = store_->list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].title, "three");
    auto index = index_on_disk();
    EXPECT_EQ(index["a"].meta.title, "three");
    EXPECT_EQ(index["a"].stamp, disk_stamp("a"));
}

}  // namespace
}  // namespace kavra::chats

namespace kavra::chats {
namespace {

// On the real disk the store trusts a chat file whose version (inode, size, times) is the one
// its own write left, without reading it; any outside replacement must still be seen.
TEST(StoreOnDisk, OutsideReplacementOfTheSameSizeIsSeen)
{
    TempDir home;
    auto store = LocalChats::open(home.path());
    auto path = home.path() / "chats" / "c.jsonl";
    LocalChat chat = written_chat("c", "run A");
    chat.messages.push_back(written_message("m0", "first"));
    ASSERT_TRUE(store->save_chat(chat, std::nullopt));
    auto unchanged = [](LocalChat&) { return Result<void>(); };
    // An update that changes nothing still leaves the store with a known version of the file, and
    // the bytes must equal a plain write.
    ASSERT_TRUE(store->update_chat("c", unchanged));
    EXPECT_EQ(read_file(path), chat_file_bytes(chat));

    struct Row {
        const char* name;
        bool by_rename;
        std::string title;
    };
    // Both titles in the first swap, run A and run B, have five characters, so the size gives
    // nothing away and the rename has to be noticed by other parts of the version. The second row
    // keeps the same file but makes it longer.
    const Row rows[] = {
        {"replaced by rename, same size", true, "run B"},
        {"rewritten in place, other size", false, "run longer"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LocalChat outside = *store->get_chat("c");
        outside.meta.title = row.title;
        if (row.by_rename) {
            // Prepared outside the chats directory, so the store sees one finished replacement,
            // and within the same temporary directory, because a rename does not work across file
            // systems.
            write_file(home.path() / "elsewhere", chat_file_bytes(outside));
            std::filesystem::rename(home.path() / "elsewhere", path);
        } else {
            write_file(path, chat_file_bytes(outside));
        }
        ASSERT_TRUE(store->update_chat("c", [](LocalChat& c) {
            // The id comes from the number of messages, giving m1 in the first round and m2 in the
            // second, so no id repeats.
            c.messages.push_back(written_message("m" + std::to_string(c.messages.size()), "next"));
            return Result<void>();
        }));
        auto got = parse_chat_file(read_file(path), "c");
        ASSERT_TRUE(got);
        // The update touched only the messages. The outside title survives only if the store read
        // the replaced file first.
        EXPECT_EQ(got->meta.title, row.title);
        EXPECT_EQ(store->get_chat("c")->meta.title, row.title);
    }
}

}  // namespace
}  // namespace kavra::chats
